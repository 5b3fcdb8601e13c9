// Routing of stored incoming copies to another SMTP server.
//
// The program installs RouteStoredCopy as the store's copy router
// (SetCopyRouter in store/TVMsg.h), which hands it each copy just before
// its record is appended.  When "Route to other SMTP Server" is "1" (and
// the recipient lies in "Only Domain to route mail to", when that is set)
// the copy's message file goes to "SMTP Server to route mail to" in one
// SMTP dialogue.  The settings are read at every call.  Results and errors
// go to the "ISP" log only: routing never raises, never retries and never
// changes the stored copy or its file.
#pragma once

#include <string>

#include "server/routing/RoutingDialogue.h"

namespace qp {

class TTVMsg;

// Offers the copy message (its ID, FRID, TRACE, TOID and masquerade address) to
// the routing server.
void RouteStoredCopy(TTVMsg& message);

// The same with other step waits (tests).
void RouteStoredCopy(TTVMsg& message, const TRoutingWaits& waits);

// The sender address as routing sends it: FRID, else (a message that names
// no sender) the envelope sender of its "Return-Path" header line.
std::string RoutingSender(const TTVMsg& message);

// The recipient address as routing sends it: the masquerade address, else
// TOID; only the part before the at sign when noQualifiedDomain.
std::string RoutingRecipient(const TTVMsg& message, bool noQualifiedDomain);

}  // namespace qp
