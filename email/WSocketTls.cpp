// TLS for the event-loop socket: a client handshake driven by the socket's notifiers, then
// encrypted sends and receives through OpenSSL on the non-blocking descriptor.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "WSocket.h"
#include "WSocketTls.h"

namespace kw::email {

namespace {
// Empties the calling thread's OpenSSL error queue and joins the entries with "; ". A second call
// straight after the first returns an empty string.
std::string OpenSslErrors() {
  std::string s;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!s.empty()) s += "; ";
    s += buf;
  }
  return s;
}
}  // namespace

TTlsState::~TTlsState() {
  // SSL_free also releases the BIO made by SSL_set_fd, but that BIO does not own the descriptor,
  // so the socket stays open for its owner to close.
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
}

int TlsWrite(TTlsState& t, const void* data, int len) {
  // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
  // could turn a plain "try again" into a fatal error.
  ERR_clear_error();
  int r = SSL_write(t.ssl, data, len);
  if (r > 0) return r;
  int e = SSL_get_error(t.ssl, r);
  // A write can also wait for incoming data, for instance during a key exchange, so both
  // directions count as "would block" and the caller retries later.
  if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) WSASetLastError(WSAEWOULDBLOCK);
  else if (e == SSL_ERROR_SYSCALL && errno != 0) WSASetLastError(WinsockErrorFromErrno(errno));
  else WSASetLastError(WSAECONNRESET);
  return -1;
}

// Returns 0 only when the peer ended the session with close_notify. A connection cut without it
// gives -1 and an error number, so callers can tell the two apart.
int TlsRead(TTlsState& t, void* buf, int len) {
  ERR_clear_error();
  int r = SSL_read(t.ssl, buf, len);
  if (r > 0) return r;
  int e = SSL_get_error(t.ssl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  if (e == SSL_ERROR_ZERO_RETURN) return 0;  // the peer closed the session
  if (e == SSL_ERROR_SYSCALL && errno != 0) WSASetLastError(WinsockErrorFromErrno(errno));
  else WSASetLastError(WSAECONNRESET);
  return -1;
}

// Bytes already decrypted inside OpenSSL do not make the descriptor readable, so a reader that
// relied on the notifier alone could leave them lying.
int TlsPending(TTlsState& t) { return t.ssl ? SSL_pending(t.ssl) : 0; }

bool Te_CustomWSocket::TlsActive() const { return tls_ && !tls_->handshaking; }

void Te_CustomWSocket::StartTls(const TTlsSettings& Settings) {
  if (hSocket_ < 0 || state_ != wsConnected || !IsStream()) {
    WSASetLastError(WSAENOTCONN);
    ReportWinsockError("StartTls");
    return;
  }
  if (tls_) {
    ReportError("StartTls: TLS already started");
    return;
  }
  tlsError_.clear();
  auto t = std::make_unique<TTlsState>();
  t->ctx = SSL_CTX_new(TLS_client_method());
  bool ok = t->ctx != nullptr;
  if (ok) {
    SSL_CTX_set_min_proto_version(t->ctx, TLS1_2_VERSION);
    // Partial writes let SSL_write report progress before the whole block is out. The moving
    // buffer mode allows a retry from another address, as long as the content is the same.
    SSL_CTX_set_mode(t->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (Settings.Verify) {
      SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER, nullptr);
      ok = Settings.CaFile.empty() ? SSL_CTX_set_default_verify_paths(t->ctx) == 1
                                   : SSL_CTX_load_verify_locations(t->ctx, Settings.CaFile.c_str(), nullptr) == 1;
      if (!ok) tlsError_ = "cannot load the trusted certificates: " + OpenSslErrors();
    }
  }
  if (ok) {
    t->ssl = SSL_new(t->ctx);
    ok = t->ssl && SSL_set_fd(t->ssl, hSocket_) == 1;
  }
  if (ok && !Settings.ServerName.empty()) {
    // Server name indication carries host names only, so for a dotted address none is sent and the
    // certificate is matched against the IP address instead.
    if (IsDottedIp(Settings.ServerName)) {
      if (Settings.Verify)
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t->ssl), Settings.ServerName.c_str()) == 1;
    } else {
      SSL_set_tlsext_host_name(t->ssl, Settings.ServerName.c_str());
      if (Settings.Verify) ok = SSL_set1_host(t->ssl, Settings.ServerName.c_str()) == 1;
    }
  }
  // The session has not been moved into tls_ yet, so the local pointer frees it on return and a
  // later StartTls is not refused as already started.
  if (!ok) {
    if (tlsError_.empty()) tlsError_ = "cannot set up TLS: " + OpenSslErrors();
    std::weak_ptr<int> alive = life_;
    if (OnTlsDone) OnTlsDone(this, WSAECONNABORTED);
    return;
  }
  SSL_set_connect_state(t->ssl);
  // The session must be in tls_ before the first step, because TlsHandshakeStep works on that
  // member.
  tls_ = std::move(t);
  TlsHandshakeStep();
}

// Takes the handshake as far as the network allows and returns. It is called again when the socket
// is ready, and does nothing once the handshake has ended.
void Te_CustomWSocket::TlsHandshakeStep() {
  if (!tls_ || !tls_->handshaking) return;
  ERR_clear_error();
  int r = SSL_do_handshake(tls_->ssl);
  if (r == 1) {
    tls_->handshaking = false;
    UpdateNotifiers();
    // The handler may delete the socket. The weak pointer shows that afterwards, and no member,
    // dispatchDepth_ included, may be touched once it has expired.
    std::weak_ptr<int> alive = life_;
    ++dispatchDepth_;
    try {
      if (OnTlsDone) OnTlsDone(this, 0);
    } catch (const std::exception& e) {
      if (!alive.expired()) HandleBackgroundError(&e, e.what());
    }
    if (!alive.expired()) {
      --dispatchDepth_;
      // Bytes may already wait (decrypted or on the wire): let the reader see them.
      if (hSocket_ >= 0 && PendingBytes() > 0) PostMessage(WM_ASYNCSELECT, hSocket_, FD_READ);
    }
    return;
  }
  int e = SSL_get_error(tls_->ssl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    tls_->wantRead = e == SSL_ERROR_WANT_READ;
    tls_->wantWrite = e == SSL_ERROR_WANT_WRITE;
    UpdateNotifiers();
    return;
  }
  // The verification result lives in the SSL object, so it and the error text are collected before
  // that object is freed below.
  long vr = SSL_get_verify_result(tls_->ssl);
  tlsError_ = vr != X509_V_OK ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(vr)
                              : "TLS handshake failed: " + OpenSslErrors();
  if (tlsError_ == "TLS handshake failed: ") tlsError_ += "connection closed";
  tls_->handshaking = false;
  SSL_free(tls_->ssl);
  // Cleared because the destructor run by the reset below would otherwise free the same object a
  // second time.
  tls_->ssl = nullptr;
  tls_.reset();
  std::weak_ptr<int> alive = life_;
  ++dispatchDepth_;
  try {
    if (OnTlsDone) OnTlsDone(this, WSAECONNABORTED);
  } catch (const std::exception& ex) {
    if (!alive.expired()) HandleBackgroundError(&ex, ex.what());
  }
  if (!alive.expired()) {
    --dispatchDepth_;
    // Nothing may go out in the clear on a connection whose TLS failed.
    if (hSocket_ >= 0) AbortSocket(WSAECONNABORTED);
  }
}

// Sends close_notify only after a completed handshake and does not wait for the peer's answer. The
// descriptor itself stays open.
void Te_CustomWSocket::TlsShutdown() {
  if (!tls_ || !tls_->ssl) return;
  if (!tls_->handshaking) {
    ERR_clear_error();
    SSL_shutdown(tls_->ssl);  // best effort: sends close_notify when the socket takes it
  }
  tls_.reset();
}

}  // namespace kw::email
