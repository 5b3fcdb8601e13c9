// Routing of stored incoming copies to another SMTP server.
//
// The host installs RouteStoredCopy as the store's copy router
// (SetCopyRouter in store/TVMsg.h), which hands it each copy just before
// its record is appended; when routing is switched on in the settings the
// copy's message file would be sent to the configured server.  Routing
// never raises and never affects the stored copy.
//
// Routing is not in this build yet: RouteStoredCopy routes nothing.
#pragma once

namespace qp {

class TTVMsg;

// Offers the copy message (its ID, FRID, TOID and masquerade address) to
// the routing target.
void RouteStoredCopy(TTVMsg& message);

}  // namespace qp
