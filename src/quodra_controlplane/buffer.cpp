/*
 * Bounds the offline messages by keeping samples apart from all others, so that a full buffer can
 * discard its oldest sample directly, while one shared sequence number restores arrival order on
 * the way out.
 */
#include "quodra_controlplane/buffer.hpp"

#include <algorithm>

namespace quodra_controlplane::buffer {

using transport::ClientMsg;

OfflineBuffer::OfflineBuffer(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  records_.reserve(std::min<std::size_t>(capacity_, 1024));
}

void OfflineBuffer::push(ClientMsg msg) {
  const bool sample = msg.is<ClientMsg::Observation>();
  if (size() >= capacity_) {
    ++dropped_;
    if (!samples_.empty()) {
      samples_.pop_front();
      ++dropped_samples_;
    } else if (sample) {
      ++dropped_samples_;
      return;  // full of records: the sample gives way
    } else {
      records_.pop_front();
    }
  }
  Entry e{next_seq_++, std::move(msg)};
  (sample ? samples_ : records_).push_back(std::move(e));
}

std::vector<ClientMsg> OfflineBuffer::take_all() {
  std::vector<ClientMsg> out;
  out.reserve(size());
  while (!records_.empty() || !samples_.empty()) {
    // Each ring is already in sequence order, so comparing the two fronts is enough: records 0, 3
    // and samples 1, 2 come out as 0, 1, 2, 3.
    const bool from_records =
        samples_.empty() || (!records_.empty() && records_.front().seq < samples_.front().seq);
    out.push_back(std::move((from_records ? records_ : samples_).pop_front().msg));
  }
  return out;
}

std::uint64_t OfflineBuffer::take_unreported_drops() noexcept {
  const std::uint64_t n = dropped_ - reported_;
  reported_ = dropped_;
  return n;
}

}  // namespace quodra_controlplane::buffer
