// ThreadSanitizer reads these when the keyring driver starts (ignored by other builds).
//
// libsecret talks D-Bus through GDBus, whose worker thread and GLib's futex-based locks are
// invisible to ThreadSanitizer, and the stand-in service runs on GLib and GnuTLS. Only reports
// inside those libraries are silenced; the engine's own code stays fully checked.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libsecret-1.so\n"
           "race:libgnutls.so\n";
}
