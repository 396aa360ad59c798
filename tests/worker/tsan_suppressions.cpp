// ThreadSanitizer reads these when the test binary starts (ignored by other builds).
//
// The stand-in service runs on GLib, GIO and GnuTLS (sockets and TLS handshakes on GLib's worker
// pool). GLib's mutexes are built on raw futex calls that ThreadSanitizer cannot see, so hand-overs
// of sockets and TLS sessions between the stand-in's threads are reported as races although a
// lock orders them. Only reports inside those libraries are silenced; the engine's own code,
// libcurl and the stand-in Discord peer stay fully checked.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libgnutls.so\n";
}
