// Outbound delivery: sends the queued outgoing mail of the store to the
// Internet, inside a pass of the schedule server.  For each queued record
// it rebuilds the message, groups the waiting Internet recipients by
// domain and sends each group in one SMTP session to the relay host ("ISP
// Direct MX" 0) or to the domain's mail exchangers, by preference.  Each
// recipient line ends "Sent", "Bad Address" or "Failed" as the servers
// answered, or stays "Ready" for the next pass after a temporary failure
// (a 4xx reply, a connection lost or timed out, no exchanger reachable, a
// name server that fails) until the message has waited five days; senders
// get one failure notice per message and pass in their local mailboxes.
#pragma once

#include <string>
#include <vector>

#include "inet/DnsAnswer.h"

namespace qp {

void SendOutgoingMail();

// The hosts to try for domain: the relay host, or the domain's exchangers
// by preference; a domain without MX records is its own one host.  A null
// MX (exchange ".") or a name that does not exist raises the fatal
// domain-level error, a name server that does not answer, fails or sends
// an answer that cannot be read the transient one.  implicit is set
// when the domain itself stands in for missing exchangers.
std::vector<TMXRec> OutboundHosts(const std::string& domain, const std::string& nameServer, bool& implicit);

}  // namespace qp
