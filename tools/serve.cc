// quillsec serve: a device peer for tests and trials.
#include <climits>
#include <cstdio>
#include <string>

#include "commands.h"
#include "selfsigned.h"
#include "server.h"

namespace quillsec::tool {

// Turns the parsed options of one command into a server_config and runs a server with it. Option
// combinations are checked first, so a usage mistake is reported before a socket is opened. The
// server's constructor already listens, so run_serve can then print the bound address and the pin,
// write the port file and block in run() until something stops it. The config is moved into the
// server, so whatever is needed afterwards is copied out beforehand or read again from the
// arguments.
const command_def serve_def{
    "serve",
    "[options]",
    "play a device: answer framed requests, plain or over TLS",
    "Listens on --listen and --port (default 127.0.0.1, an ephemeral port) and\n"
    "prints \"listening on ADDRESS:PORT\" on standard output, with --tls followed\n"
    "by \"pin: sha256//BASE64\", the pin of the certificate's key for clients\n"
    "(quillsec send --tls --pin sha256//BASE64). Each request is\n"
    "answered with its own body (echo) or with --body/--body-file, under the\n"
    "request's command number unless --reply-cmd is given. Replies are encrypted\n"
    "like the request (--reply same), or always --reply plain / --reply aes.\n"
    "Several connections are served at once, each for as many requests as its\n"
    "client sends. With --delay-ms each reply goes out that much later (a\n"
    "device's think time), without holding a thread while it waits.\n"
    "Ctrl-C (SIGINT) or SIGTERM stops the server cleanly: requests in flight\n"
    "get 2 s to finish. Over TLS, sessions can be resumed (a session cache and\n"
    "tickets); with --client-ca every client must show a certificate of that\n"
    "CA. A line on standard error tells each exchange and each connection\n"
    "closed early (a bad frame, a time-out, a failed handshake, one refused\n"
    "beyond --max-connections); the last one sums them up.",
    {
        {"listen", 'l', "ADDR", "numeric IPv4 or IPv6 address to listen on (default 127.0.0.1)"},
        {"port", 'p', "N", "TCP port (default 0: any free port)"},
        {"port-file", 0, "FILE", "write the port number to FILE once listening"},
        {"tls", 's', nullptr, "speak TLS; needs --cert and --privkey"},
        {"cert", 0, "FILE", "PEM certificate of the server"},
        {"privkey", 0, "FILE", "PEM private key of the certificate"},
        {"client-ca", 0, "FILE",
         "with --tls: require a client certificate issued by a CA in the PEM FILE"},
        {"reply", 'r', "WHICH", "same (default), plain or aes: how replies are encoded"},
        {"body", 'b', "TEXT", "answer every request with TEXT instead of echoing"},
        {"body-file", 'f', "FILE", "answer every request with the contents of FILE"},
        {"reply-cmd", 0, "N", "command number of replies (default: the request's)"},
        {"reply-tranlen", 0, "N", "tranlen argument of replies (default 0)"},
        {"timeout", 'T', "MS",
         "bound of a whole request frame (and handshake) and of the idle time between frames, "
         "milliseconds (default 30000)"},
        {"max-connections", 0, "N",
         "connections served at once; more are closed at once (default 10000)"},
        {"threads", 't', "N", "I/O threads of the server (default 1)"},
        {"delay-ms", 0, "MS", "answer each request MS milliseconds later (default 0)"},
        {"delay-jitter-ms", 0, "MS", "and up to MS more, at random (default 0)"},
        {"max-requests", 0, "N", "stop after N replies (default 0: never)"},
        {"quiet", 'q', nullptr, "no line per exchange on standard error"},
        key_file_option,
        key_env_option,
    },
    0,
    0,
};

int run_serve(const args &a) {
  server_config config;
  config.address = a.value("listen").value_or("127.0.0.1");
  config.port = static_cast<unsigned int>(a.integer("port", 0, 0, 65535));
  config.tls = a.has("tls");
  // The certificate options and --tls are tied both ways: TLS without a certificate and key is
  // refused, and so are certificate options without TLS, rather than being silently ignored while
  // the server speaks plain.
  if (config.tls) {
    if (!a.has("cert") || !a.has("privkey")) {
      fail(exit_usage, "--tls needs --cert FILE and --privkey FILE");
    }
    config.cert_file = *a.value("cert");
    config.privkey_file = *a.value("privkey");
    config.client_ca = a.value("client-ca").value_or("");
    // Checked here, before the server exists, so that a certificate and key that don't fit
    // together are reported ahead of any listening.
    check_key_pair(config.cert_file, config.privkey_file);
    if (!config.client_ca.empty()) require_readable("the client CA certificates", config.client_ca);
  } else if (a.has("cert") || a.has("privkey") || a.has("client-ca")) {
    fail(exit_usage, "--cert, --privkey and --client-ca are used only with --tls");
  }
  const std::string reply = a.value("reply").value_or("same");
  if (reply == "same") {
    config.reply = reply_encoding::same;
  } else if (reply == "plain") {
    config.reply = reply_encoding::plain;
  } else if (reply == "aes") {
    config.reply = reply_encoding::aes;
  } else {
    fail(exit_usage, "--reply must be same, plain or aes, not '" + reply + "'");
  }
  if (a.has("body") && a.has("body-file")) {
    fail(exit_usage, "give either --body or --body-file, not both");
  }
  // fixed_body stays unset when neither option is given, and that is what makes the server echo. A
  // file is read with max_frame_body as its limit; the server's constructor checks the size again
  // with the reply encoding in mind.
  if (auto text = a.value("body")) {
    config.fixed_body = bytes(text->begin(), text->end());
  } else if (auto file = a.value("body-file")) {
    config.fixed_body = read_input(*file, static_cast<std::size_t>(max_frame_body), "body");
  }
  // Presence is tested instead of relying on a default because 0 is a valid command number:
  // --reply-cmd 0 forces 0, while leaving the option out keeps the number of each request.
  if (a.has("reply-cmd")) {
    config.reply_cmd = static_cast<unsigned int>(a.integer("reply-cmd", 0, 0, UINT_MAX));
  }
  config.reply_tranlen = static_cast<int>(a.integer("reply-tranlen", 0, INT_MIN, INT_MAX));
  config.timeout_ms = static_cast<int>(a.integer("timeout", 30000, 1, INT_MAX));
  config.max_connections = static_cast<int>(a.integer("max-connections", 10000, 1, 1000000));
  config.threads = static_cast<int>(a.integer("threads", 1, 1, 256));
  config.delay_ms = static_cast<int>(a.integer("delay-ms", 0, 0, INT_MAX));
  config.delay_jitter_ms = static_cast<int>(a.integer("delay-jitter-ms", 0, 0, INT_MAX));
  config.max_requests = a.integer("max-requests", 0, 0, INT64_MAX);
  config.quiet = a.has("quiet");
  aes_key key = load_key(a);
  // The pin of the certificate, for clients to pin it (send --pin).
  const std::string pin = config.tls ? certificate_pin(config.cert_file) : std::string();
  // Copied now because config is moved from below, and the summary still needs to know whether TLS
  // was on.
  const bool tls = config.tls;

  // Declared before the server so that it is destroyed after it: the library has to stay
  // initialised until the server's destructor has finished.
  library_session lib;
  server s(std::move(config), std::move(key));
  // Installed before the address is printed, so a script that sends SIGTERM as soon as it reads
  // the line gets an orderly stop rather than the signal's default action.
  s.stop_on_signals();
  // The address comes from the server and not from the options, since with port 0 the real number
  // is known only after listening.
  std::printf("listening on %s\n", s.endpoint().c_str());
  if (!pin.empty()) std::printf("pin: %s\n", pin.c_str());
  // Standard output is usually fully buffered when it is a pipe or a file; without the flush a
  // waiting parent process would not see these lines while run() blocks.
  std::fflush(stdout);
  if (auto file = a.value("port-file")) {
    // Written under a temporary name and renamed, so that a reader never
    // sees a partial number.
    std::string text = std::to_string(s.port()) + "\n";
    // The temporary file sits beside the target, so the rename stays within one directory and
    // replaces an older port file in a single step.
    std::string tmp = *file + ".tmp";
    write_output(tmp, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    if (std::rename(tmp.c_str(), file->c_str()) != 0) {
      fail(exit_cant_create, "cannot write " + *file);
    }
  }
  // Blocks until a signal, stop() or the reply limit. Requests may have been answered before this
  // call, because the library serves from the moment the constructor listens.
  s.run();
  if (!a.has("quiet")) {
    const ssl_server_stats st = s.stats();
    // Bad frames, time-outs and failed handshakes are added into one figure, while refused
    // connections are named only if there were some. With 5 replies, 1 bad frame, 2 time-outs and
    // 1 refusal, the line reads "stopped after 5 replies, 3 failed exchanges, 1 connection
    // refused".
    std::string summary = "stopped after " + std::to_string(st.replies) + " replies, " +
                          std::to_string(st.bad_frames + st.timed_out + st.handshake_failures) +
                          " failed exchanges";
    if (st.refused > 0) {
      summary += ", " + std::to_string(st.refused) +
                 (st.refused == 1 ? " connection refused" : " connections refused");
    }
    if (tls) summary += ", " + std::to_string(st.resumed_handshakes) + " sessions resumed";
    std::fprintf(stderr, "quillsec serve: %s\n", summary.c_str());
  }
  return exit_ok;
}

}  // namespace quillsec::tool
