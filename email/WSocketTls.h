#pragma once
// Private to the socket: the TLS session of one connection (OpenSSL stays out of WSocket.h).
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kw::email {

struct TTlsState {
  ~TTlsState();
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool handshaking = true;
  bool wantRead = true;
  bool wantWrite = true;
};

// Both return the byte count, or -1 with the socket error number set (10035 when TLS needs more
// network traffic first).
int TlsWrite(TTlsState& t, const void* data, int len);
int TlsRead(TTlsState& t, void* buf, int len);
int TlsPending(TTlsState& t);

}  // namespace kw::email
