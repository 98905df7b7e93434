// Debian's mosquitto as a test peer: started on free loopback ports with its own configuration in
// a temporary folder (password file, persistence off, a log file the test can read), optionally with
// a TLS listener whose CA and server certificate (localhost, 127.0.0.1) are made with the openssl
// command. Stopped by its pid when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "vrex_testing/ChildProcess.h"

struct MosquittoOptions {
    std::map<std::string, std::string> users{{"vrex-user", "vrex-secret"}};  // user name -> password
    bool tls = false;
    std::string tlsSubjectAltNames = "DNS:localhost,IP:127.0.0.1";  // names in the server certificate
};

class MosquittoBroker {
public:
    // Throws std::runtime_error when the broker cannot be started.
    explicit MosquittoBroker(MosquittoOptions options = {});
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint16_t tlsPort() const { return tlsPort_; }  // 0 without TLS
    std::string url() const;                            // mqtt://127.0.0.1:<port>
    std::string tlsUrl(const std::string& scheme = "mqtts", const std::string& host = "localhost") const;
    const std::filesystem::path& folder() const { return dir_.path(); }
    std::filesystem::path caCertificateFile() const { return dir_.path() / "ca.crt"; }
    std::string caCertificatePem() const;

    std::string logText() const;
    // The log from a byte offset taken earlier with logText().size(), for tests that read only
    // what they caused.
    std::string logSince(std::size_t offset) const;

    pid_t pid() const { return pid_; }
    void stop();

private:
    void writeCertificates();
    void writeConfig() const;
    bool startOnce();

    MosquittoOptions options_;
    TempDir dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t tlsPort_ = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
std::uint16_t freeLoopbackPort();

// The full path of a program found on PATH; none when it is not installed.
std::optional<std::filesystem::path> findProgram(const std::string& name);
