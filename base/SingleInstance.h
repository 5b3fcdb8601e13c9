// The single-instance guard of the tray program.
//
// At start-up InitInstanceGuard names the application window after the
// program file (its name without extension), publishes that window (class
// "TApplication") in the window directory and creates the named mutex
// "PREVINST:" + that text with initial ownership.  The process is the first
// instance when it created the mutex.  The tray program later renames its
// application window with SetApplicationTitle, so a second instance, which
// looks for a window of its own class and caption, normally finds only its
// own and simply ends.
#pragma once

#include <functional>
#include <string>

namespace qp {

inline constexpr const char* kApplicationWindowClass = "TApplication";

// argv0 is the program's path as started; the application window's text is
// its file name without extension.  Safe to call once per process.
void InitInstanceGuard(const std::string& argv0);
// True when this process created the guard's mutex.
bool IsFirstInstance();
// The guard's mutex name ("PREVINST:vexo32").
std::string InstanceGuardName();

// The application window's text (the application title).
std::string ApplicationTitle();
void SetApplicationTitle(const std::string& title);

// What this process does when asked to restore and bring its application
// forward (the tray program shows its window); runs on the window layer's
// request thread.
void SetActivateHandler(std::function<void()> handler);

// Called by a second instance before it ends: finds the first other window
// of this process's application class and caption and asks its owner to
// bring it forward.  Returns whether a request was sent.
bool ActivatePrevInstance();

// Releases the mutex and the application window (tests; the program
// leaves this to process end).
void CloseInstanceGuard();

}  // namespace qp
