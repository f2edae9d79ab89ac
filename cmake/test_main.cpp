// The main() of every GoogleTest executable of the project.
//
// A component's test files are linked into one executable (linking protobuf,
// gRPC and Abseil once instead of once per file), yet CTest keeps one entry per
// file: `--quodra_test_file=<stem>` runs only the tests defined in that file.
// GoogleTest filters by name, not by file, so the tests are picked by the
// source file each one was registered from; a suite spread over two files
// splits correctly. Every test must come from one of the executable's own test
// files, otherwise no entry would run it and it is reported as an error.

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Generated per executable: the stems of the test files linked into it.
extern const char* const quodra_test_files[];
extern const int quodra_test_file_count;

namespace {

constexpr std::string_view kFileFlag = "--quodra_test_file=";

std::string_view stem_of(std::string_view path) {
  if (const auto slash = path.find_last_of('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (const auto dot = path.find('.'); dot != std::string_view::npos) path = path.substr(0, dot);
  return path;
}

// GoogleTest's wildcard match: '*' any run of characters, '?' one character.
bool glob_match(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool any_match(std::string_view patterns, std::string_view name) {
  while (true) {
    const auto colon = patterns.find(':');
    if (glob_match(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

// The filter the user asked for (flag or GTEST_FILTER), as GoogleTest reads it.
bool user_filter_selects(std::string_view filter, std::string_view name) {
  const auto dash = filter.find('-');
  std::string_view positive = filter.substr(0, dash);
  if (positive.empty()) positive = "*";
  if (!any_match(positive, name)) return false;
  return dash == std::string_view::npos || !any_match(filter.substr(dash + 1), name);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);

  std::string_view selected;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kFileFlag)) {
      selected = arg.substr(kFileFlag.size());
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 2;
    }
  }

  const auto known = [](std::string_view stem) {
    for (int i = 0; i < quodra_test_file_count; ++i)
      if (stem == quodra_test_files[i]) return true;
    return false;
  };
  if (!selected.empty() && !known(selected)) {
    std::fprintf(stderr, "--quodra_test_file=%.*s: no such test file in this executable\n",
                 static_cast<int>(selected.size()), selected.data());
    return 2;
  }

  const std::string user_filter = GTEST_FLAG_GET(filter);
  std::string selection;
  bool stray = false;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& info = *suite.GetTestInfo(t);
      const std::string_view stem = stem_of(info.file());
      const std::string name = std::string(info.test_suite_name()) + "." + info.name();
      if (!known(stem)) {
        std::fprintf(stderr, "test %s is defined in %s, which is not one of this executable's test files\n",
                     name.c_str(), info.file());
        stray = true;
      } else if (stem == selected && user_filter_selects(user_filter, name)) {
        if (!selection.empty()) selection += ':';
        selection += name;
      }
    }
  }
  if (stray) return 2;
  if (!selected.empty()) GTEST_FLAG_SET(filter, selection.empty() ? std::string("-*") : selection);
  return RUN_ALL_TESTS();
}
