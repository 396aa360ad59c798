#include "support/test_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <libsoup/soup.h>

// posix_spawnp below takes the environment explicitly; passing this hands the current one on to
// openssl.
extern char** environ;

namespace presence::testing {

namespace {

// Runs the openssl command line tool with the given arguments, quietly.
void run_openssl(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = "openssl";
    argv.push_back(program.data());
    // argv needs non-const char pointers, so the arguments are copied into strings that stay alive
    // and unchanged until the spawn has read them.
    std::vector<std::string> copies = args;
    for (auto& arg : copies) {
        argv.push_back(arg.data());
    }
    // The exec family requires argv to end with a null pointer.
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and standard error go to /dev/null so that openssl's progress text stays out
    // of test logs.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp returns its error number rather than setting errno, which is why rc itself is
    // given to strerror.
    const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot run openssl: " + std::string(std::strerror(rc)));
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the child is always reaped and its status
    // read.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Anything but a normal exit with code 0 counts as failure. The message names the subcommand
    // through args.front(), so args must not be empty.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("openssl " + args.front() + " failed");
    }
}

// A throwaway P-256 CA and a server certificate for localhost/127.0.0.1, made once per test
// process in a private temporary folder that is removed at exit.
struct CertMaterial {
    std::filesystem::path dir;
    std::string ca_file, cert_file, key_file;

    CertMaterial() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable string
        // ending in those six characters.
        std::string pattern = (std::filesystem::temp_directory_path() / "orvalo-test-ca-XXXXXX");
        if (!mkdtemp(pattern.data())) {
            throw std::runtime_error("cannot create a temporary folder for test certificates");
        }
        dir = pattern;
        const auto p = [&](const char* name) { return (dir / name).string(); };
        ca_file = p("ca.pem");
        cert_file = p("server.pem");
        key_file = p("server.key");
        {
            // The extension file is written in its own block so that the stream is flushed and
            // closed before openssl reads it.
            std::ofstream ext(p("server.ext"));
            ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                   "basicConstraints=critical,CA:FALSE\n"
                   "keyUsage=critical,digitalSignature\n"
                   "extendedKeyUsage=serverAuth\n";
        }
        // These steps must run in order, since each one reads files that earlier ones wrote: the
        // CA key, a self-signed CA valid for 2 days, the server key, its request, and then the
        // server certificate signed by the CA with the extensions above.
        run_openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", p("ca.key")});
        run_openssl({"req", "-x509", "-new", "-key", p("ca.key"), "-sha256", "-days", "2", "-subj",
                     "/CN=Orvalo Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", ca_file});
        run_openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key_file});
        run_openssl(
            {"req", "-new", "-key", key_file, "-subj", "/CN=localhost", "-out", p("server.csr")});
        // -CAcreateserial leaves a serial file in the same folder, and the destructor removes it
        // along with everything else.
        run_openssl({"x509", "-req", "-in", p("server.csr"), "-CA", ca_file, "-CAkey", p("ca.key"),
                     "-CAcreateserial", "-days", "2", "-sha256", "-extfile", p("server.ext"),
                     "-out", cert_file});
    }
    ~CertMaterial() {
        std::error_code ignored;
        // The error_code overload is used so that cleanup at exit cannot throw out of a
        // destructor.
        std::filesystem::remove_all(dir, ignored);
    }
};

const CertMaterial& cert_material() {
    // A function-local static is built on first use even when threads race, is shared by every
    // TestService in the process, and is destroyed at exit, which deletes the folder.
    static const CertMaterial material;
    return material;
}

} // namespace

// Keys are lowered in handle, so a name with capitals never matches and yields "".
std::string ReceivedRequest::header(const std::string& lower_case_name) const {
    const auto it = headers.find(lower_case_name);
    return it == headers.end() ? std::string() : it->second;
}

// content_type keeps Reply's default of application/json, and no extra headers are set.
Reply json_reply(unsigned status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// Shared by the test thread and the server thread. The mutex guards routes, modes, log and
// connections. base_url, context and loop are set before use and then only read.
struct TestService::Impl {
    mutable std::mutex mutex;
    std::map<std::string, Handler> routes;
    // Maps a path to its misbehaviour and the status that StallBody sends.
    std::map<std::string, std::pair<Misbehaviour, unsigned>> modes;
    std::vector<ReceivedRequest> log;
    std::condition_variable arrived; // a request joined the log
    std::size_t connections = 0;
    // Requests NeverRespond paused, with a reference each; touched on the server's thread only.
    std::vector<std::pair<std::string, SoupServerMessage*>> held;

    std::string base_url;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    // A C trampoline for libsoup. self is the Impl pointer registered in serve.
    static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                           gpointer self) {
        static_cast<Impl*>(self)->handle(msg, path);
    }

    void handle(SoupServerMessage* msg, const char* path) {
        ReceivedRequest request;
        request.method = soup_server_message_get_method(msg);
        request.path = path;
        SoupMessageHeaders* in_headers = soup_server_message_get_request_headers(msg);
        // emplace never overwrites, so when a name arrives more than once in any case, only its
        // first value is kept.
        soup_message_headers_foreach(
            in_headers,
            [](const char* name, const char* value, gpointer out) {
                std::string key = name;
                for (auto& c : key) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                static_cast<std::map<std::string, std::string>*>(out)->emplace(key, value);
            },
            &request.headers);
        if (GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg))) {
            gsize size = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            // g_bytes_get_data may return null for an empty body, so "" stands in to avoid
            // assigning from a null pointer.
            request.body.assign(data ? data : "", size);
            g_bytes_unref(bytes);
        }

        Handler handler;
        Misbehaviour mode = Misbehaviour::None;
        unsigned stall_status = 200;
        {
            // The lock covers only the bookkeeping. The handler runs after it is released, so a
            // handler may itself call route or requests without deadlocking.
            std::lock_guard lock(mutex);
            // A new connection is a new socket object; mark it so that later requests on the
            // same connection are not counted again.
            GSocket* socket = soup_server_message_get_socket(msg);
            if (socket && !g_object_get_data(G_OBJECT(socket), "orvalo-test-counted")) {
                g_object_set_data(G_OBJECT(socket), "orvalo-test-counted", GINT_TO_POINTER(1));
                ++connections;
            }
            // For example, two requests on one kept-alive connection followed by one on a fresh
            // connection are stamped 1, 1 and 2.
            request.tls_connections = connections;
            // Every request is logged before any misbehaviour is applied, so misbehaving paths
            // still appear in requests() and wake wait_for_requests.
            log.push_back(request);
            if (auto it = modes.find(request.path); it != modes.end()) {
                std::tie(mode, stall_status) = it->second;
            }
            if (auto it = routes.find(request.path); it != routes.end()) {
                handler = it->second;
            }
        }
        // notify_all runs after the lock is released, so woken waiters do not immediately block on
        // it.
        arrived.notify_all();

        if (mode == Misbehaviour::NeverRespond) {
            // Pausing stops libsoup from ever answering. The extra reference keeps the message
            // alive after this returns, until serve releases it at shutdown.
            soup_server_message_pause(msg);
            held.emplace_back(request.path, SOUP_SERVER_MESSAGE(g_object_ref(msg)));
            return;
        }
        if (mode == Misbehaviour::StallBody) {
            // With chunked encoding, the response ends only when its body is marked complete.
            // Appending one chunk of unfinished JSON and never completing it leaves the client
            // waiting for the rest.
            soup_server_message_set_status(msg, stall_status, nullptr);
            SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
            soup_message_headers_set_encoding(out, SOUP_ENCODING_CHUNKED);
            soup_message_headers_replace(out, "Content-Type", "application/json");
            static constexpr char chunk[] = "{\"ok\":";
            soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_STATIC,
                                     chunk, sizeof chunk - 1);
            return;
        }

        Reply reply;
        // Unrouted paths get 404. A handler's exception becomes a 500 that carries its message,
        // instead of unwinding through libsoup's C callback.
        if (!handler) {
            reply = Reply{404, "text/plain", "no route", {}};
        } else {
            try {
                reply = handler(request);
            } catch (const std::exception& e) {
                reply = Reply{500, "text/plain", std::string("handler failed: ") + e.what(), {}};
            }
        }
        SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
        // The extra headers go on first, and set_response then sets the Content-Type and copies
        // the body out of the local reply.
        for (const auto& [name, value] : reply.headers) {
            soup_message_headers_append(out, name.c_str(), value.c_str());
        }
        soup_server_message_set_status(msg, reply.status, nullptr);
        soup_server_message_set_response(msg, reply.content_type.c_str(), SOUP_MEMORY_COPY,
                                         reply.body.data(), reply.body.size());
    }

    // On the server's thread. The paused message stays referenced (and paused) until the end.
    void drop_held(const std::string& path) {
        for (auto& [held_path, msg] : held) {
            if (held_path != path) {
                continue;
            }
            if (GSocket* socket = soup_server_message_get_socket(msg)) {
                g_socket_shutdown(socket, TRUE, TRUE, nullptr);
            }
        }
    }

    void serve(std::promise<std::string> ready) {
        // Making this context the thread default ties the server, its sockets and its sources to
        // this thread's loop rather than to the global default context.
        g_main_context_push_thread_default(context);
        SoupServer* server = nullptr;
        try {
            const CertMaterial& certs = cert_material();
            GError* error = nullptr;
            GTlsCertificate* cert = g_tls_certificate_new_from_files(
                certs.cert_file.c_str(), certs.key_file.c_str(), &error);
            if (!cert) {
                std::string text = error ? error->message : "unknown error";
                g_clear_error(&error);
                throw std::runtime_error("cannot load the test certificate: " + text);
            }
            // The server keeps its own reference to the certificate, so the local one is dropped
            // at once.
            server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "tls-certificate", cert, nullptr));
            g_object_unref(cert);
            // A null path registers one handler for every path, and handle does the routing
            // through the maps.
            soup_server_add_handler(server, nullptr, &Impl::on_request, this, nullptr);
            // Port 0 lets the system pick a free port, which is then read back from the server's
            // URI.
            if (!soup_server_listen_local(
                    server, 0,
                    static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_HTTPS |
                                                         SOUP_SERVER_LISTEN_IPV4_ONLY),
                    &error)) {
                std::string text = error ? error->message : "unknown error";
                g_clear_error(&error);
                throw std::runtime_error("the test service cannot listen: " + text);
            }
            GSList* uris = soup_server_get_uris(server);
            const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
            g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
            if (port <= 0) {
                throw std::runtime_error("the test service has no port");
            }
            ready.set_value("https://127.0.0.1:" + std::to_string(port));
        } catch (...) {
            if (server) {
                g_object_unref(server);
            }
            g_main_context_pop_thread_default(context);
            ready.set_exception(std::current_exception());
            return;
        }

        g_main_loop_run(loop);

        // This runs after the loop quits. Held messages are released, the server is disconnected,
        // and pending events are drained both before and after the final unref, so no source is
        // still queued on the context when it is popped.
        for (auto& [path, msg] : held) {
            g_object_unref(msg);
        }
        held.clear();
        soup_server_disconnect(server);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_object_unref(server);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }
};

// The constructor blocks until serve either sets the URL or hands back an exception, which it
// rethrows after joining.
TestService::TestService() : impl_(std::make_unique<Impl>()) {
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    std::promise<std::string> ready;
    auto started = ready.get_future();
    impl_->thread = std::thread(
        [impl = impl_.get(), p = std::move(ready)]() mutable { impl->serve(std::move(p)); });
    try {
        impl_->base_url = started.get();
    } catch (...) {
        impl_->thread.join();
        g_main_loop_unref(impl_->loop);
        g_main_context_unref(impl_->context);
        throw;
    }
}

TestService::~TestService() {
    // A quit sent before the loop runs would be forgotten; a source on its context is not.
    GSource* stop = g_idle_source_new();
    g_source_set_callback(
        stop,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop, nullptr);
    g_source_attach(stop, impl_->context);
    g_source_unref(stop);
    // join waits for serve's teardown to finish, and only then are the loop and context released.
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

std::string TestService::base_url() const {
    return impl_->base_url;
}

// Every service in the process shares one CA file.
std::string TestService::ca_file() const {
    return cert_material().ca_file;
}

void TestService::route(const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // A later route for the same path replaces the earlier one.
    impl_->routes[path] = std::move(handler);
}

void TestService::misbehave(const std::string& path, Misbehaviour mode, unsigned status) {
    std::lock_guard lock(impl_->mutex);
    if (mode == Misbehaviour::None) {
        // Erasing the entry means handle finds no mode and falls back to routes.
        impl_->modes.erase(path);
    } else {
        impl_->modes[path] = {mode, status};
    }
}

std::vector<ReceivedRequest> TestService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<ReceivedRequest> TestService::requests_to(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<ReceivedRequest> out;
    for (const auto& r : impl_->log) {
        if (r.path == path) {
            out.push_back(r);
        }
    }
    return out;
}

std::size_t TestService::tls_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

bool TestService::wait_for_requests(const std::string& path, std::size_t count) const {
    std::unique_lock lock(impl_->mutex);
    // The predicate counts every logged request to the path, not only new ones. If 2 have already
    // arrived, a call with count 2 returns true at once.
    return impl_->arrived.wait_for(lock, std::chrono::minutes(1), [&] {
        return static_cast<std::size_t>(std::count_if(
                   impl_->log.begin(), impl_->log.end(),
                   [&](const ReceivedRequest& r) { return r.path == path; })) >= count;
    });
}

void TestService::drop_held(const std::string& path) {
    // call lives on this thread's stack, and waiting on finished keeps it alive until the idle
    // callback has used it.
    struct Call {
        Impl* impl;
        const std::string* path;
        std::promise<void> done;
    } call{impl_.get(), &path, {}};
    auto finished = call.done.get_future();
    // Run on the server's thread, which owns the held messages.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) {
            auto* c = static_cast<Call*>(data);
            c->impl->drop_held(*c->path);
            c->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &call, nullptr);
    g_source_attach(source, impl_->context);
    g_source_unref(source);
    finished.wait();
}

SilentListener::SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::runtime_error("cannot create a socket");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks for a free port, and getsockname then reads the one that was assigned.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // The backlog is 1 and accept is never called, so connections queue but no handshake is ever
    // answered.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string SilentListener::base_url() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

ControllerConfig test_config(const TestService& service) {
    ControllerConfig config;
    config.base_url = service.base_url();
    config.discord_web_origin = service.base_url();
    config.discord_client_id = test_client_id;
    config.extra_ca_file = service.ca_file();
    // Short enough that time-out tests finish quickly, long enough for a loaded two-core machine
    // running ThreadSanitizer builds to finish loopback TLS handshakes from several threads.
    config.connect_timeout = std::chrono::milliseconds(3000);
    config.head_timeout = std::chrono::milliseconds(3000);
    config.body_timeout = std::chrono::milliseconds(3000);
    return config;
}

} // namespace presence::testing

#if defined(__SANITIZE_THREAD__)
// The stand-in's TLS runs inside GLib's thread pool, in libraries built without ThreadSanitizer
// whose locks it cannot see. Reports whose stacks lie in them are about those libraries, not
// about the code under test (the engine's own client uses curl and OpenSSL).
extern "C" const char* __tsan_default_suppressions() {
    return "race:libgnutls.so.30\n"
           "race:libgiognutls.so\n"
           "race:libglib-2.0.so.0\n"
           "race:libgio-2.0.so.0\n"
           "race:libgobject-2.0.so.0\n"
           "race:libsoup-3.0.so.0\n";
}
#endif
