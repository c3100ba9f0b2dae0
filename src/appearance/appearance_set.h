#pragma once
// The command `appearance_set`: a page sends the appearance the user chose.
#include <nlohmann/json.hpp>

#include "appearance/appearance.h"
#include "host/host.h"
#include "host/state_store.h"
#include "util/result.h"

namespace cadra::appearance {

// The dispatcher decodes the "appearance" argument with
// deserialize_appearance_text (or deserialize_appearance) and reports a
// failure as its own argument error before calling this.
//
// Rejects an invalid appearance with "Invalid appearance". An appearance
// equal to the stored one answers null and does nothing else. Otherwise it
// is stored and written to the file under the stored appearance's lock (a
// failed write is ignored), then applied and announced with "cadra-theme";
// a failed announcement rejects with the host's text. Answers null.
// Runs on the thread that delivers the call.
Result<nlohmann::ordered_json> appearance_set(host::Host& host, host::StateStore& store, const Appearance& appearance);

}  // namespace cadra::appearance
