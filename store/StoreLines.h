// Layouts of the lists that live inside MESSAGES.DBF records.
//
// A record keeps its recipients (TOREC) and attachments (ATTACH) as memo
// text with one entry per line, each entry a row of TAB-separated fields
// that carries a status word.  Writers join the lines with CR LF (through a
// string list) or, when they rewrite TOREC, with a single CR; every reader
// therefore splits memo text at CR LF, at a lone CR and at a lone LF.
//
// This file holds only the layouts: the status and marker words that
// readers look for, the two attachment-line layouts and the memo line
// splitting.  The field positions are named with the rest of the store's
// vocabulary in StoreColumns.h; the record types built on top of them are
// in RecLines.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/StoreColumns.h"

namespace qp {

// Status words of a recipient line ("Ready" also ends attachment lines).
inline constexpr std::string_view kStatusReady = "Ready";
inline constexpr std::string_view kStatusSent = "Sent";
inline constexpr std::string_view kStatusFailed = "Failed";
inline constexpr std::string_view kStatusBadAddress = "Bad Address";

// Send types (field 2 of a recipient line).
inline constexpr std::string_view kSendMain = "Main";
inline constexpr std::string_view kSendCC = "CC";
inline constexpr std::string_view kSendBCC = "BCC";

// Recipient classes (field 7): a local mailbox, a fax recipient; an
// Internet recipient leaves the field empty.
inline constexpr std::string_view kLocalMailbox = "DW";
inline constexpr std::string_view kFaxRecipient = "FX";

// The only mail system the store knows.
inline constexpr std::string_view kMailSystemInternet = "Internet";

// Substrings by which readers classify a line without splitting it.
inline constexpr std::string_view kReadyMark = "\tReady\t";
inline constexpr std::string_view kSentMark = "\tSent\t";
inline constexpr std::string_view kReadyTail = "\tReady";  // any attachment line still offered
inline constexpr std::string_view kLocalMark = "\tDW";
inline constexpr std::string_view kFaxMark = "\tFX";
inline constexpr std::string_view kMainMark = "\tMain\t";
inline constexpr std::string_view kCCMark = "\tCC\t";
inline constexpr std::string_view kBCCMark = "\tBCC\t";

// A line with fewer TABs than these is skipped by every reader: a
// recipient line must reach its address, an attachment line the last
// field a reader takes.
inline constexpr int kRecipientLineMinTabs = kRecAddress;
inline constexpr int kAttachLineMinTabs = kAttField8;

// Number of TAB characters in a line.
int CountTabs(std::string_view line);

// Joins fields with TAB, no line end.
std::string JoinTabFields(const std::vector<std::string>& fields);

// Splits a line at every TAB; "a\t\tb" gives three fields, "" gives one.
std::vector<std::string> SplitTabFields(std::string_view line);

// A recipient line from its seven fields, in the order above.
std::string MakeRecipientLine(std::string_view name, std::string_view sndType,
                              std::string_view org, std::string_view status,
                              std::string_view mailSystem,
                              std::string_view address,
                              std::string_view localOK);

// Replaces the status word of a recipient line when it is `from`; returns
// whether the line changed.  "Ready" -> "Sent" is how local delivery marks
// a delivered local recipient.
bool ReplaceLineStatus(std::string& line, std::string_view from,
                       std::string_view to);

// An attachment line as the SMTP server writes it (nine fields, the status
// word in field 8 and a TAB after it, so the line contains "\tReady\t"):
// stored name, file name, content type, "None", "None", "None", "",
// "Ready", "".
std::string MakeSmtpAttachLine(std::string_view storedName,
                               std::string_view fileName,
                               std::string_view contentType);

// An attachment line as the ISP poller writes it (nine fields ending in
// "\tReady" with no TAB after it): stored name, file name, the kind taken
// from the file name, content type, "None" four times, "Ready".
std::string MakePollerAttachLine(std::string_view storedName,
                                 std::string_view fileName,
                                 std::string_view contentType);

// The kind field of a poller attachment line: the text between the first
// and the second "." of the file name (to its end when there is no second
// "."), "UNK" when the name has no ".".
std::string AttachmentKind(std::string_view fileName);

// Memo text to lines: breaks at CR LF, at a lone CR and at a lone LF.  The
// break after the last line does not start another line, so "a\r\nb\r\n"
// and "a\rb" both give {"a", "b"}; "" gives no line; "a\r\n\r\n" gives
// {"a", ""}.
std::vector<std::string> SplitMemoLines(std::string_view text);

// Lines to memo text as a string list writes it: every line ends in CR LF.
std::string JoinMemoLinesCrLf(const std::vector<std::string>& lines);

// Lines to memo text as the delivery passes rewrite TOREC: joined by a
// single CR, no line end after the last line.
std::string JoinMemoLinesCr(const std::vector<std::string>& lines);

// An outgoing record keeps its body (MESSAGE) in the form it came over the
// wire: every line that begins with "." has that dot doubled, and the end
// line "." comes last.  The body as the sender wrote it, which is what an
// incoming copy keeps (as a collected message's copy does) and what is
// composed again: the end line dropped, each doubled dot undone once.
void UnstuffOutgoingBody(std::vector<std::string>& lines);

// The envelope sender the SMTP server accepted is kept as the first line
// of the record's header lines (TRACE), "Return-Path: <address>", as a
// delivering server writes it; readers that know nothing of it see one
// more header line.
std::string MakeReturnPathLine(std::string_view sender);
bool IsReturnPathLine(std::string_view line);
// The address of the first Return-Path line of header lines; empty when
// there is none (or it names the null sender).
std::string ReturnPathOf(const std::vector<std::string>& headerLines);

// Lends a message's text lines to a copy being stored and takes them back
// when it goes: the text is held once, however many copies are made of it.
class TLentLines {
 public:
  TLentLines(std::vector<std::string>& owner, std::vector<std::string>& borrower)
      : owner_(owner), borrower_(borrower) {
    borrower_.swap(owner_);
  }
  ~TLentLines() { borrower_.swap(owner_); }
  TLentLines(const TLentLines&) = delete;
  TLentLines& operator=(const TLentLines&) = delete;

 private:
  std::vector<std::string>& owner_;
  std::vector<std::string>& borrower_;
};

}  // namespace qp
