/*
 * Runs a real mosquitto process on loopback for tests. The constructor writes the password file,
 * optional certificates and configuration into the broker's folder, starts the program and returns
 * once its ports accept connections. The chosen ports and the process id are the state that
 * starting, stopping and the URL methods share. A failed start is cleaned up before the next
 * attempt picks new ports, and the destructor ends the process.
 */
#include "vrex_testing/MosquittoBroker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // A file that could not be opened also ends up here, because a failed open leaves the stream
    // in its failed state.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::filesystem::path requireProgram(const std::string& name) {
    const auto program = findProgram(name);
    if (!program) throw std::runtime_error(name + " is not installed (scripts/install-deps.sh installs it)");
    return *program;
}

void runOrThrow(const std::filesystem::path& folder, const std::string& program, const std::vector<std::string>& args) {
    const ChildResult result = runChild(requireProgram(program), args, folder);
    if (result.exit_code != 0) throw std::runtime_error(program + " failed: " + result.output);
}

// A bare TCP connect to loopback: it shows that something listens on the port, without speaking
// MQTT or TLS to it.
bool acceptsConnections(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

std::string currentUserName() {
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : "root";
}

}  // namespace

// Binds to port 0, which makes the kernel pick an unused port, and reads the choice back with
// getsockname. The socket is closed before returning, so the port is not reserved and two calls in
// a row may give the same number.
std::uint16_t freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

std::optional<std::filesystem::path> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin:/usr/sbin:/sbin");
    std::string folder;
    // mosquitto lives in /usr/sbin, which a plain user's PATH may lack.
    std::vector<std::string> candidates;
    while (std::getline(folders, folder, ':')) candidates.push_back(folder);
    candidates.insert(candidates.end(), {"/usr/sbin", "/sbin"});
    for (const auto& candidate : candidates) {
        const std::filesystem::path program = std::filesystem::path(candidate) / name;
        // The first match wins, in PATH order. Empty entries, as in "/usr/bin::/bin", are skipped
        // rather than read as the current folder.
        if (!candidate.empty() && access(program.c_str(), X_OK) == 0) return program;
    }
    return std::nullopt;
}

MosquittoBroker::MosquittoBroker(MosquittoOptions options) : options_(std::move(options)) {
    const std::filesystem::path passwords = dir_.path() / "passwords";
    bool first = true;
    for (const auto& [user, password] : options_.users) {
        std::vector<std::string> args{"-b", passwords.string(), user, password};
        // "-c" creates the password file and replaces an existing one, so only the first user may
        // carry it; on a later user it would drop those added before.
        if (first) args.insert(args.begin(), "-c");
        runOrThrow(dir_.path(), "mosquitto_passwd", args);
        first = false;
    }
    if (options_.tls) writeCertificates();
    // Another process may take a port between our check and the broker's bind; try fresh ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (startOnce()) return;
    }
    throw std::runtime_error("mosquitto did not start: " + readFile(dir_.path() / "mosquitto.out") + logText());
}

MosquittoBroker::~MosquittoBroker() { stop(); }

// Makes a throwaway authority, then a server key with its signing request, then the server
// certificate signed by that authority. The order matters, since the last step reads the files of
// the earlier ones. Names are relative because openssl runs in the broker's folder, and "-nodes"
// leaves the keys without a passphrase so the broker can start unattended.
void MosquittoBroker::writeCertificates() {
    const std::string ec = "ec";
    const std::string curve = "ec_paramgen_curve:prime256v1";
    runOrThrow(dir_.path(), "openssl",
               {"req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
                "-days", "2", "-subj", "/CN=Vrex Test CA"});
    runOrThrow(dir_.path(), "openssl",
               {"req", "-new", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", "server.key", "-out",
                "server.csr", "-subj", "/CN=localhost"});
    // The host names go into the subjectAltName extension, where TLS clients look for them. They
    // reach the certificate through this file and "-extfile".
    writeText(dir_.path() / "server.ext",
              "basicConstraints=CA:FALSE\n"
              "keyUsage=digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=" +
                  options_.tlsSubjectAltNames + "\n");
    runOrThrow(dir_.path(), "openssl",
               {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                "server.crt", "-days", "2", "-extfile", "server.ext"});
}

void MosquittoBroker::writeConfig() const {
    const auto& d = dir_.path();
    // The login settings apply to both listeners because per_listener_settings is false. Mosquitto
    // started as root switches to the account named by "user"; naming the current one keeps the
    // files in this folder readable.
    std::string config =
        "per_listener_settings false\n"
        "allow_anonymous false\n"
        "persistence false\n"
        "user " +
        currentUserName() +
        "\n"
        "password_file " +
        (d / "passwords").string() +
        "\n"
        "log_dest file " +
        (d / "mosquitto.log").string() +
        "\n"
        "log_type all\n"
        "listener " +
        std::to_string(port_) + " 127.0.0.1\n";
    if (options_.tls) {
        // The certificate options belong to the listener named just before them, so they must
        // follow this line and leave the plain listener without TLS.
        config += "listener " + std::to_string(tlsPort_) +
                  " 127.0.0.1\n"
                  "cafile " +
                  (d / "ca.crt").string() +
                  "\n"
                  "certfile " +
                  (d / "server.crt").string() +
                  "\n"
                  "keyfile " +
                  (d / "server.key").string() + "\n";
    }
    writeText(d / "mosquitto.conf", config);
}

bool MosquittoBroker::startOnce() {
    port_ = freeLoopbackPort();
    tlsPort_ = 0;
    if (options_.tls) {
        // The plain port is not held open, so the kernel may hand it out again; repeat until the
        // two differ.
        do tlsPort_ = freeLoopbackPort();
        while (tlsPort_ == port_);
    }
    writeConfig();

    const std::string program = requireProgram("mosquitto").string();
    const std::string config = (dir_.path() / "mosquitto.conf").string();
    const std::string output = (dir_.path() / "mosquitto.out").string();
    std::vector<std::string> argvStorage{program, "-c", config};
    std::vector<char*> argv;
    // The pointers refer to the strings in argvStorage, which must stay unchanged until the spawn.
    // The closing null marks the end of the argument list.
    for (auto& a : argvStorage) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error follows standard output into the same file, so this must come after
    // descriptor 1 has been opened on it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start mosquitto");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Checked before connecting, since another process that took the port would accept the
        // connection too. The child is reaped here, and clearing pid_ keeps stop() from signalling
        // a number the system may reuse.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (acceptsConnections(port_) && (tlsPort_ == 0 || acceptsConnections(tlsPort_))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
}

void MosquittoBroker::stop() {
    // Besides skipping a broker that is not running, this keeps 0 and -1 away from kill, where
    // they address whole groups of processes.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Zero means the child still runs. After five seconds SIGKILL ends it, and the blocking
    // waitpid then reaps it so that no zombie is left.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

std::string MosquittoBroker::url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

// The host is the caller's choice, so a test can use a name that the certificate covers or one
// that it does not. Without TLS the port in the result is 0.
std::string MosquittoBroker::tlsUrl(const std::string& scheme, const std::string& host) const {
    return scheme + "://" + host + ":" + std::to_string(tlsPort_);
}

std::string MosquittoBroker::caCertificatePem() const { return readFile(caCertificateFile()); }

std::string MosquittoBroker::logText() const { return readFile(dir_.path() / "mosquitto.log"); }

// Returns what was logged after a remembered byte position: with 120 bytes of log, offset 100
// gives the last 20, and 120 or more gives an empty text.
std::string MosquittoBroker::logSince(std::size_t offset) const {
    const std::string text = logText();
    return offset < text.size() ? text.substr(offset) : std::string();
}
