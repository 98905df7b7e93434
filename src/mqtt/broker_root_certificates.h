#pragma once
// The TLS roots the broker connection trusts: a public-web root set taken from the build machine's
// CA bundle when the program is built. The system's certificate store is never read at run time.

#include <string_view>

namespace zanthore::mqtt_service {

// The root certificates, concatenated in PEM form.
std::string_view builtin_root_certificates_pem();

}  // namespace zanthore::mqtt_service
