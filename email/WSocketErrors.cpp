// Socket error numbers: errno and resolver results mapped onto them, the last error of each
// thread, and their texts.
#include <netdb.h>

#include <cerrno>

#include "WSocket.h"

namespace kw::email {

namespace {
// Translates failures of system calls and of getaddrinfo into one set of socket error numbers,
// remembers one number per thread and turns numbers into English text. The two mappers just return
// their result. It reaches WSAGetLastError only when somebody passes it to WSASetLastError on the
// same thread, since the variable below is thread-local. Zero means success in both mappers, in
// the stored value and in the text table.
thread_local int tLastError = 0;
}  // namespace

// Takes the errno value as an argument, so the caller has to save errno before another library
// call can overwrite it. Several errno values may share one result, so the mapping can't be
// reversed.
int WinsockErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    // EWOULDBLOCK has no label of its own: on Linux it equals EAGAIN, and a duplicate case would
    // not compile.
    case EAGAIN: return WSAEWOULDBLOCK;
    // A non-blocking connect that is still under way gives EINPROGRESS on POSIX but WSAEWOULDBLOCK
    // on Windows. Code testing for a pending connect must therefore expect WSAEINPROGRESS from
    // this mapping.
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: case EPROTO: return WSAECONNABORTED;
    // EPIPE comes from writing to a connection that can no longer send; it is reported like a
    // reset, so callers have one number to test for a lost peer.
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENOTEMPTY: return WSAENOTEMPTY;
    case EUSERS: return WSAEUSERS;
    case EDQUOT: return WSAEDQUOT;
    case ESTALE: return WSAESTALE;
    case EREMOTE: return WSAEREMOTE;
    // An unlisted errno still gives a nonzero result, so a failure is not taken for success.
    default: return WSAEINVAL;
  }
}

// Expects the return value of getaddrinfo or getnameinfo, which is a numbering of its own and must
// not be passed to WinsockErrorFromErrno.
int WinsockErrorFromGai(int r) {
  switch (r) {
    case 0: return 0;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
#ifdef EAI_NODATA
    // This constant is an extension that some headers leave out, hence the guard. Without it, such
    // a result ends in the default branch.
    case EAI_NODATA: return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return WSANO_DATA;
#endif
    case EAI_MEMORY: return WSAENOBUFS;
    // EAI_SYSTEM means that the real cause is in errno, so this must run on the thread that did
    // the lookup, before anything else changes errno.
    case EAI_SYSTEM: return WinsockErrorFromErrno(errno);
    default: return WSANO_RECOVERY;
  }
}

// Reading does not clear the value. A thread that has stored nothing gets 0, even if another
// thread has just recorded an error.
int WSAGetLastError() { return tLastError; }
void WSASetLastError(int code) { tLastError = code; }

// Knows socket error numbers, not errno values: ECONNREFUSED has to become 10061 first to give
// "Connection refused". Codes outside the table, such as the 20001 and up of the SOCKS layer, get
// the default text.
std::string WinsockErrorText(int Code) {
  switch (Code) {
    case 0: return "No Error";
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
    case 10042: return "Protocol not available";
    case 10043: return "Protocol not supported";
    case 10044: return "Socket type not supported";
    case 10045: return "Operation not supported on socket";
    case 10046: return "Protocol family not supported";
    case 10047: return "Address family not supported by protocol family";
    case 10048: return "Address already in use";
    case 10049: return "Address not available";
    case 10050: return "Network is down";
    case 10051: return "Network is unreachable";
    case 10052: return "Network dropped connection on reset";
    case 10053: return "Connection aborted";
    case 10054: return "Connection reset by peer";
    case 10055: return "No buffer space available";
    case 10056: return "Socket is already connected";
    case 10057: return "Socket is not connected";
    case 10058: return "Can't send after socket shutdown";
    case 10059: return "Too many references: can't splice";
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
    case 10091: return "Network sub-system is unusable";
    case 10092: return "WinSock DLL cannot support this application";
    case 10093: return "WinSock not initialized";
    // 11001 to 11004 are the resolver's numbers, the ones WinsockErrorFromGai gives for names that
    // can't be looked up.
    case 11001: return "Host not found";
    case 11002: return "Non-authoritative host not found";
    case 11003: return "Non-recoverable error";
    case 11004: return "No Data";
    default: return "Not a WinSock error";
  }
}

}  // namespace kw::email
