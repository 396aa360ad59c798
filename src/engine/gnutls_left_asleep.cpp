// libcurl's RTMP support links GnuTLS into this process, which speaks TLS through OpenSSL only and
// never calls GnuTLS. GnuTLS sets itself up as it is loaded (its random generator, the system's
// priority file, its algorithm tables) unless the program defines this function to return 1, the
// hook GnuTLS documents for that (its GNUTLS_SKIP_GLOBAL_INIT macro). Left asleep, it costs the
// engine about 0.7 MB less of memory that stays resident all day. Anything that does want GnuTLS
// still calls gnutls_global_init() itself, as librtmp does.
extern "C" __attribute__((visibility("default"))) int _gnutls_global_init_skip() {
    return 1;
}
