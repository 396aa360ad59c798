// ThreadSanitizer reads these when the test binary starts (ignored by other builds).
//
// The stand-in service's TLS handshakes run in GnuTLS on GLib's worker pool, whose locks are raw
// futex calls ThreadSanitizer cannot see; the session hand-over between those threads is ordered
// but reported. Only frames inside GnuTLS are silenced; the command surface stays fully checked.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libgnutls.so\n";
}
