/*
 * Maps a request to its verb by variant index, so the cases must follow the order of
 * VerbRequestCases::Variant.
 */
#include "quodra_types/verb.hpp"

namespace quodra_types::verb {

grants::Verb VerbRequest::verb() const noexcept {
  switch (v_.index()) {
    case 0: return grants::Verb::Hold;
    case 1: return grants::Verb::Resume;
    case 2: return grants::Verb::Home;
    case 3: return grants::Verb::Estop;
    default: return grants::Verb::Send;
  }
}

}  // namespace quodra_types::verb
