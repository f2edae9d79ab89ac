// Golden-trace rows: an event script run through the reference driver, and
// the exact trace it must produce (every stepped event with its acceptance
// or rejection text and its effects, then the final state).
#pragma once

// Rows name only the fields they need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <absl/strings/str_join.h>
#include <gtest/gtest.h>

#include "support_driver.hpp"

namespace fsmtest {

// Events injected together (the driver's answers queue up behind them),
// then pumped; or a clock move, which pumps due deadlines.
struct Item {
  std::optional<std::int64_t> at;
  std::vector<SessionEvent> events;
  Item(SessionEvent e) : events{std::move(e)} {}  // NOLINT: scripts list events directly
  Item(std::optional<std::int64_t> t, std::vector<SessionEvent> evs) : at(t), events(std::move(evs)) {}
};
using Script = std::vector<Item>;
inline Item at(std::int64_t t) { return Item(t, {}); }
inline Item batch(std::vector<SessionEvent> evs) { return Item(std::nullopt, std::move(evs)); }
inline Script operator+(Script a, const Script& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using Tweak = void (*)(config::SessionConfig&);
using DriverTweak = void (*)(Driver&);

struct Golden {
  std::string name;
  Tweak tweak = nullptr;
  Script setup;
  Script script;
  std::vector<std::string> expect;
  DriverTweak driver_tweak = nullptr;
};

inline config::SessionConfig base_config() {
  return config::SessionConfig::minimal("customer-loop", config::HandoffPolicy::Immediate{0},
                                        config::LeaseEnforcement::Enforced);
}

inline void run_items(Driver& d, const Script& s) {
  for (const auto& item : s) {
    if (item.at) d.now = *item.at;
    for (const auto& e : item.events) d.inject(e);
    d.pump();
  }
}

inline std::vector<std::string> run_golden(const Golden& g) {
  auto cfg = base_config();
  if (g.tweak) g.tweak(cfg);
  Driver d(cfg);
  if (g.driver_tweak) g.driver_tweak(d);
  run_items(d, g.setup);
  const std::size_t from = d.log.size();
  run_items(d, g.script);
  std::vector<std::string> out;
  for (std::size_t i = from; i < d.log.size(); ++i) {
    auto lines = render(d.log[i]);
    out.insert(out.end(), lines.begin(), lines.end());
  }
  out.push_back(render_state(d));
  return out;
}

// FSM_GOLDEN_PRINT=1 prints each row's actual trace as C++ literals.
inline void check_goldens(const std::vector<Golden>& rows) {
  const bool print = std::getenv("FSM_GOLDEN_PRINT") != nullptr;
  for (const auto& g : rows) {
    SCOPED_TRACE(g.name);
    const auto got = run_golden(g);
    if (print) {
      std::cout << "// " << g.name << "\n";
      for (const auto& l : got) {
        std::string esc;
        for (char ch : l) {
          if (ch == '"' || ch == '\\') esc += '\\';
          esc += ch;
        }
        std::cout << "           \"" << esc << "\",\n";
      }
    }
    EXPECT_EQ(absl::StrJoin(g.expect, "\n"), absl::StrJoin(got, "\n"));
  }
}

}  // namespace fsmtest
