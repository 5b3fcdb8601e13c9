// errno -> Winsock number table and the Winsock error texts.
#include "platform/WinsockErrors.h"

#include <netdb.h>

#include <cerrno>
#include <string>

namespace qp::platform {

// Maps an errno to its Winsock number. Several errno values share one number: EPERM gives 10013
// like EACCES, ENFILE gives 10024 like EMFILE, EPIPE gives 10054 like ECONNRESET, and ENOMEM gives
// 10055 like ENOBUFS. Any other errno becomes 10000 plus the errno, so an errno of 5 gives 10005,
// which describe() has no text for.
int winsockErrorFromErrno(int err) {
  switch (err) {
    // Success stays 0 rather than becoming kWsaBaseErr, so callers can keep testing the result
    // against zero.
    case 0: return kWsaNoError;
    case EINTR: return kWsaEIntr;
    case EBADF: return kWsaEBadF;
    case EACCES: return kWsaEAcces;
    case EPERM: return kWsaEAcces;
    case EFAULT: return kWsaEFault;
    case EINVAL: return kWsaEInval;
    case EMFILE: return kWsaEMFile;
    case ENFILE: return kWsaEMFile;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return kWsaEWouldBlock;
#endif
    case EAGAIN: return kWsaEWouldBlock;
    case EINPROGRESS: return kWsaEInProgress;
    case EALREADY: return kWsaEAlready;
    case ENOTSOCK: return kWsaENotSock;
    // Numbers without a named constant are written as literals. describe() still has a text for
    // each, for example 10039 gives "Destination address required".
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return kWsaEOpNotSupp;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return kWsaEAfNoSupport;
    case EADDRINUSE: return kWsaEAddrInUse;
    case EADDRNOTAVAIL: return kWsaEAddrNotAvail;
    case ENETDOWN: return kWsaENetDown;
    case ENETUNREACH: return kWsaENetUnreach;
    case ENETRESET: return 10052;
    case ECONNABORTED: return kWsaEConnAborted;
    case ECONNRESET: return kWsaEConnReset;
    case EPIPE: return kWsaEConnReset;
    case ENOBUFS: return kWsaENoBufs;
    case ENOMEM: return kWsaENoBufs;
    case EISCONN: return kWsaEIsConn;
    case ENOTCONN: return kWsaENotConn;
    case ESHUTDOWN: return kWsaEShutdown;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return kWsaETimedOut;
    case ECONNREFUSED: return kWsaEConnRefused;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return kWsaEHostDown;
    case EHOSTUNREACH: return kWsaEHostUnreach;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    // Values outside the table are shifted into the Winsock range, so the errno can be recovered
    // by subtracting kWsaBaseErr.
    default: return kWsaBaseErr + err;
  }
}

// Reads errno at the moment of the call, so it must run before any other call that could change
// errno.
int lastWinsockError() { return winsockErrorFromErrno(errno); }

// Maps a getaddrinfo() result to the Winsock host-lookup numbers 11001 to 11004. Memory exhaustion
// is the one case that maps into the socket range, as 10055.
int winsockErrorFromAddrInfo(int gaiError) {
  switch (gaiError) {
    case 0: return kWsaNoError;
    case EAI_AGAIN: return kWsaTryAgain;
    case EAI_FAIL: return kWsaNoRecovery;
#ifdef EAI_NODATA
    case EAI_NODATA: return kWsaNoData;
#endif
    case EAI_ADDRFAMILY: return kWsaNoData;
    case EAI_MEMORY: return kWsaENoBufs;
    // With EAI_SYSTEM the real cause is in errno, so the result is whatever lastWinsockError()
    // gives at that point.
    case EAI_SYSTEM: return lastWinsockError();
    default: return kWsaHostNotFound;  // EAI_NONAME and the rest
  }
}

namespace {

// Returns a static text for each number it knows, or nullptr otherwise. The nullptr tells
// winsockErrorText() to use the numeric form.
const char* describe(int code) {
  switch (code) {
    case 10000: return "No Error";
    case 10004: return "Interrupted system call";
    case 10009: return "Bad file number";
    case 10013: return "Permission denied";
    case 10014: return "Bad address";
    case 10022: return "Invalid argument";
    case 10024: return "Too many open files";
    case 10035: return "Operation would block";
    case 10036: return "Operation now in progress";
    case 10037: return "Operation already in progress";
    case 10038: return "Socket operation on non-socket";
    case 10039: return "Destination address required";
    case 10040: return "Message too long";
    case 10041: return "Protocol wrong type for socket";
    case 10042: return "Bad protocol option";
    case 10043: return "Protocol not supported";
    case 10044: return "Socket type not supported";
    case 10045: return "Operation not supported on socket";
    case 10046: return "Protocol family not supported";
    case 10047: return "Address family not supported by protocol family";
    case 10048: return "Address already in use";
    case 10049: return "Can't assign requested address";
    case 10050: return "Network is down";
    case 10051: return "Network is unreachable";
    case 10052: return "Net dropped connection or reset";
    case 10053: return "Software caused connection abort";
    case 10054: return "Connection reset by peer";
    case 10055: return "No buffer space available";
    case 10056: return "Socket is already connected";
    case 10057: return "Socket is not connected";
    case 10058: return "Can't send after socket shutdown";
    case 10059: return "Too many references, can't splice";
    case 10060: return "Connection timed out";
    case 10061: return "Connection refused";
    case 10062: return "Too many levels of symbolic links";
    case 10063: return "File name too long";
    case 10064: return "Host is down";
    case 10065: return "No route to host";
    case 10066: return "Directory not empty";
    case 10067: return "Too many processes";
    case 10068: return "Too many users";
    case 10069: return "Disc quota exceeded";
    case 10070: return "Stale NFS file handle";
    case 10071: return "Too many levels of remote in path";
    case 10091: return "Network subsystem is unusable";
    case 10092: return "Winsock DLL cannot support this application";
    case 10093: return "Winsock not initialized";
    case 10094: return "Disconnect";
    case 11001: return "Host not found";
    case 11002: return "Non-authoritative host not found";
    case 11003: return "Non-recoverable error";
    case 11004: return "Valid name, no data record of requested type";
    default: return nullptr;
  }
}

}  // namespace

// Builds the text from describe(). For example, 10061 gives "[10061] Connection refused", and
// 12345, which has no entry, gives "Error #12345".
std::string winsockErrorText(int code) {
  const char* text = describe(code);
  if (text == nullptr) return "Error #" + std::to_string(code);
  // The 10000 entry stands for success, so its bracketed number is printed as 0, giving "[0] No
  // Error".
  int shown = code == kWsaBaseErr ? 0 : code;
  return "[" + std::to_string(shown) + "] " + text;
}

}  // namespace qp::platform
