#pragma once
// Shared by the record tables: decode a JSON value as a record and describe the outcome as
// "ok <the record written back>" or "err <the decoding message>".

#include <string>

#include "ipc/ipc_record.h"

namespace zanthore::testing_support {

using Decoder = std::string (*)(const Json&);

template <class R>
std::string decode_as(const Json& value) {
  auto record = from_json_value<R>(value);
  return record ? "ok " + to_json(*record) : "err " + record.error();
}

}  // namespace zanthore::testing_support
