// The relay decoder's full passes on their own. decode_envelope takes a message that decodes
// in one pass and runs these only for the error; checks use this to hold the two to the same
// outcome on any input.
#pragma once

#include <cstddef>
#include <span>

#include "kestrin/relay.hpp"
#include "kestrin/result.hpp"

namespace kestrin::relay::detail {

Result<L2Envelope> decode_envelope_by_passes(std::span<const std::byte> bytes);

}  // namespace kestrin::relay::detail
