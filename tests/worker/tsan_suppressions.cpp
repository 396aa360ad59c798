// ThreadSanitizer reads these when the test binary starts (ignored by other builds).
//
// The stand-in service does its TLS handshakes with GnuTLS on GLib's worker pool. GLib's
// mutexes are built on raw futex calls that ThreadSanitizer cannot see, so the hand-over of a
// GnuTLS session between its threads is reported as a race although it is ordered by a lock.
// Only frames inside GnuTLS are silenced; the engine's own code stays fully checked.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libgnutls.so\n";
}
