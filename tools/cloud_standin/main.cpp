// cloud-standin: the local stand-in of the cloud service as a program, for the demo and for trying
// the program's HTTP side by hand. Prints "api <url>" and "store <url>", then serves until SIGINT or
// SIGTERM.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "cloud_standin.h"

namespace {

int usage(const std::string& problem) {
    std::cerr
        << "cloud-standin: " << problem << "\n"
        << "usage: cloud-standin [--api-port N] [--store-port N] [--config FILE]\n"
        << "  ports default to 0 (a free port); FILE holds accounts, projects, mqtt, tokenLifetimeSeconds, release\n";
    return 2;
}

bool parsePort(const std::string& text, std::uint16_t& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long value = std::stoul(text);
    if (value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t apiPort = 0;
    std::uint16_t storePort = 0;
    std::string configFile;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return usage("missing value after " + option);
        const std::string value = argv[++i];
        if (option == "--api-port") {
            if (!parsePort(value, apiPort)) return usage("bad port " + value);
        } else if (option == "--store-port") {
            if (!parsePort(value, storePort)) return usage("bad port " + value);
        } else if (option == "--config") {
            configFile = value;
        } else {
            return usage("unknown option " + option);
        }
    }

    // The signals are waited for below; block them before any server thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        cloud_standin::Config config =
            configFile.empty() ? cloud_standin::Config{} : cloud_standin::loadConfig(configFile);
        cloud_standin::CloudStandin standin(std::move(config), apiPort, storePort);
        std::cout << "api " << standin.apiUrl() << "\nstore " << standin.storeUrl() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        standin.stop();
    } catch (const std::exception& error) {
        std::cerr << "cloud-standin: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
