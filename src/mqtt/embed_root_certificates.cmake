# Writes the C++ source of the broker connection's built-in TLS roots from a PEM bundle.
# cmake -DBUNDLE=<pem file> -DOUTPUT=<cpp file> -P embed_root_certificates.cmake
file(READ "${BUNDLE}" pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certificates "${pem}")
list(LENGTH certificates count)
if(count LESS 100)
  message(FATAL_ERROR "${BUNDLE} holds only ${count} certificates; is ca-certificates installed?")
endif()
set(body "")
foreach(certificate IN LISTS certificates)
  string(APPEND body "R\"PEM(${certificate}\n)PEM\"\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${BUNDLE} (${count} certificates); do not edit.\n"
  "#include \"mqtt/broker_root_certificates.h\"\n\n"
  "namespace zanthore::mqtt_service {\n\n"
  "namespace {\nconstexpr char kRoots[] =\n${body};\n}  // namespace\n\n"
  "std::string_view builtin_root_certificates_pem() { return {kRoots, sizeof kRoots - 1}; }\n\n"
  "}  // namespace zanthore::mqtt_service\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
