// The embedded descriptor set: what reflection, the JSON mapping and the
// recordings' schema data rely on.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "quodra_types/pb.hpp"

namespace {

using google::protobuf::DescriptorProto;
using google::protobuf::EnumDescriptorProto;
using google::protobuf::FileDescriptorProto;
using google::protobuf::FileDescriptorSet;

// Parses the embedded bytes anew for each caller and returns the set by value, so no test can
// affect another. The check is an EXPECT because an ASSERT cannot be used in a function that
// returns a value; after a failed parse the caller still runs on whatever was read.
FileDescriptorSet load() {
  FileDescriptorSet set;
  EXPECT_TRUE(set.ParseFromArray(quodra_types::pb::FILE_DESCRIPTOR_SET.data(),
                                 static_cast<int>(quodra_types::pb::FILE_DESCRIPTOR_SET.size())));
  return set;
}

// Map entries are counted apart because protobuf represents each map field as a nested message
// type that nobody declared by hand.
struct Counts {
  int messages = 0;
  int enums = 0;
  int map_entries = 0;
};

// Adds to the running totals for this message and everything nested in it. Enums declared at file
// level are out of its reach, so the caller adds those.
void count(const DescriptorProto& m, Counts& c) {
  if (m.options().map_entry()) {
    ++c.map_entries;
  } else {
    ++c.messages;
  }
  c.enums += m.enum_type_size();
  for (const auto& n : m.nested_type()) count(n, c);
}

// Follows the default JSON name rule: an underscore is dropped and the next character is
// capitalised, so "min_position" becomes "minPosition". Other characters keep their case.
std::string lower_camel(const std::string& snake) {
  std::string out;
  bool up = false;
  for (char ch : snake) {
    if (ch == '_') {
      up = true;
      continue;
    }
    out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch);
    up = false;
  }
  return out;
}

TEST(DescriptorSet, SixFilesInImportOrderWithTheirImports) {
  const auto set = load();
  // Stops here on a wrong count, since the loop below indexes exactly six files.
  ASSERT_EQ(set.file_size(), 6);
  // Each file comes after everything it imports, which is the order a descriptor pool needs when
  // it builds them one by one. The import lists are compared in order as well, so reordering
  // imports in a schema fails this test.
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"quodra/v0/descriptors.proto", {}},
      {"quodra/v0/control.proto", {"quodra/v0/descriptors.proto"}},
      {"quodra/v0/episode.proto", {"quodra/v0/control.proto", "quodra/v0/descriptors.proto"}},
      {"quodra/v0/sidecar.proto",
       {"quodra/v0/control.proto", "quodra/v0/descriptors.proto", "quodra/v0/episode.proto"}},
      {"quodra/v0/services.proto",
       {"quodra/v0/control.proto", "quodra/v0/descriptors.proto", "quodra/v0/episode.proto"}},
      {"quodra/v0/media.proto",
       {"quodra/v0/control.proto", "quodra/v0/descriptors.proto", "quodra/v0/episode.proto"}},
  };
  for (int i = 0; i < 6; ++i) {
    const auto& f = set.file(i);
    EXPECT_EQ(f.name(), want[i].first);
    EXPECT_EQ(f.package(), "quodra.v0");
    EXPECT_EQ(f.syntax(), "proto3");
    EXPECT_EQ(std::vector<std::string>(f.dependency().begin(), f.dependency().end()), want[i].second)
        << f.name();
    EXPECT_FALSE(f.has_options()) << f.name() << " sets file options";
  }
}

TEST(DescriptorSet, MessageAndEnumCounts) {
  const auto set = load();
  // Both arrays follow the file order pinned by the test above, so a file added to the set needs
  // an entry in each. The totals further down are their sums: 31 + 15 + 26 + 10 + 43 + 7 = 132
  // messages and 11 + 3 + 13 + 3 + 12 + 0 = 42 enums.
  const int want_messages[] = {31, 15, 26, 10, 43, 7};
  const int want_enums[] = {11, 3, 13, 3, 12, 0};
  Counts total;
  for (int i = 0; i < set.file_size(); ++i) {
    Counts c;
    for (const auto& m : set.file(i).message_type()) count(m, c);
    // Completes the count with file-level enums, as count() sees only those inside messages.
    c.enums += set.file(i).enum_type_size();
    EXPECT_EQ(c.messages, want_messages[i]) << set.file(i).name();
    EXPECT_EQ(c.enums, want_enums[i]) << set.file(i).name();
    total.messages += c.messages;
    total.enums += c.enums;
    total.map_entries += c.map_entries;
  }
  EXPECT_EQ(total.messages, 132);
  EXPECT_EQ(total.enums, 42);
  EXPECT_EQ(total.map_entries, 12);
}

// Checks one message and then recurses into its nested types, extending the scope so that failures
// show the full path. A failed ASSERT leaves only the current call; the callers carry on with the
// next message.
void check_message(const DescriptorProto& m, const std::string& scope) {
  const std::string name = scope + "." + m.name();
  // Real oneofs come first, then one synthetic oneof per optional field.
  int real_oneofs = m.oneof_decl_size();
  for (const auto& f : m.field()) {
    EXPECT_TRUE(f.has_json_name()) << name << "." << f.name();
    EXPECT_EQ(f.json_name(), lower_camel(f.name())) << name << "." << f.name();
    if (f.proto3_optional()) {
      ASSERT_TRUE(f.has_oneof_index()) << name << "." << f.name();
      // An optional field in proto3 is stored as a oneof with one member, named after the field
      // with a leading underscore.
      EXPECT_EQ(m.oneof_decl(f.oneof_index()).name(), "_" + f.name());
      // Starts at the number of oneofs and drops to the lowest synthetic index. With three oneofs
      // and synthetic ones at 1 and 2 it ends at 1, so a real oneof may only have index 0.
      real_oneofs = std::min(real_oneofs, f.oneof_index());
    }
  }
  // Needs its own pass, because the lowest synthetic index is known only after all fields have
  // been seen.
  for (const auto& f : m.field()) {
    if (f.has_oneof_index() && !f.proto3_optional()) {
      EXPECT_LT(f.oneof_index(), real_oneofs) << name << ": synthetic oneofs must follow the real ones";
    }
  }
  EXPECT_EQ(m.reserved_range_size(), 0) << name;
  for (const auto& n : m.nested_type()) {
    if (n.options().map_entry()) {
      EXPECT_TRUE(n.name().ends_with("Entry")) << n.name();
      // Guards the two index accesses that follow.
      ASSERT_EQ(n.field_size(), 2);
      EXPECT_EQ(n.field(0).name(), "key");
      EXPECT_EQ(n.field(1).name(), "value");
    }
    check_message(n, name);
  }
}

TEST(DescriptorSet, FieldsCarryJsonNamesOptionalsAndMapEntries) {
  const auto set = load();
  int optionals = 0;
  for (const auto& f : set.file()) {
    for (const auto& m : f.message_type()) check_message(m, ".quodra.v0");
    for (const auto& m : f.message_type())
      for (const auto& fd : m.field()) optionals += fd.proto3_optional();
  }
  // Shows that the optional branch of check_message really ran; without any optional field its
  // checks would pass unnoticed.
  EXPECT_GT(optionals, 0);
}

std::string upper_snake(const std::string& camel) {
  std::string out;
  for (std::size_t i = 0; i < camel.size(); ++i) {
    // The cast matters because the character functions are undefined for negative char values.
    const unsigned char c = static_cast<unsigned char>(camel[i]);
    // A word starts at a capital after a lower-case letter, or at the last
    // capital of a run of two or more that a lower-case letter follows.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(camel[k]); };
    // In "SpaceKind" the K follows a lower-case letter, giving SPACE_KIND. In "EEPose" the P
    // follows two capitals and precedes a lower-case letter, giving EE_POSE. In "DType" only one
    // capital comes before the T, so no underscore is added and the result is DTYPE.
    if (i > 0 && std::isupper(c) &&
        (std::islower(at(i - 1)) ||
         (i >= 2 && std::isupper(at(i - 1)) && std::isupper(at(i - 2)) && i + 1 < camel.size() &&
          std::islower(at(i + 1)))))
      out.push_back('_');
    out.push_back(static_cast<char>(std::toupper(c)));
  }
  return out;
}

// The prefix arrives with its trailing underscore. Enum values share the scope that encloses their
// enum, so the prefix keeps names such as UNSPECIFIED from clashing between enums.
void check_enum(const EnumDescriptorProto& e, const std::string& prefix) {
  // Guards the accesses to value(0) below.
  ASSERT_GT(e.value_size(), 0);
  EXPECT_EQ(e.value(0).number(), 0) << e.name();
  EXPECT_EQ(e.value(0).name(), prefix + "UNSPECIFIED") << e.name();
  for (const auto& v : e.value()) EXPECT_TRUE(v.name().starts_with(prefix)) << v.name();
}

TEST(DescriptorSet, EnumsReserveZeroForUnspecified) {
  const auto set = load();
  for (const auto& f : set.file()) {
    for (const auto& e : f.enum_type()) check_enum(e, upper_snake(e.name()) + "_");
    for (const auto& m : f.message_type())
      for (const auto& e : m.enum_type()) check_enum(e, upper_snake(e.name()) + "_");
  }
  // These two pin the helper itself, one for each side of its word rule, so a prefix failure above
  // can be told apart from a broken conversion.
  EXPECT_EQ(upper_snake("DType"), "DTYPE");
  EXPECT_EQ(upper_snake("SpaceKind"), "SPACE_KIND");
}

TEST(DescriptorSet, FaultKindReservations) {
  const auto set = load();
  // Points into the local set, so it is valid only while that set lives unchanged.
  const EnumDescriptorProto* fault = nullptr;
  // Index 1 is control.proto in the pinned file order.
  for (const auto& e : set.file(1).enum_type())
    if (e.name() == "FaultKind") fault = &e;
  ASSERT_NE(fault, nullptr);
  std::set<int> numbers;
  // Reserved ranges of enums include their end, unlike those of messages, hence the <= in the
  // inner loop.
  for (const auto& r : fault->reserved_range())
    for (int n = r.start(); n <= r.end(); ++n) numbers.insert(n);
  EXPECT_EQ(numbers, (std::set<int>{15, 16, 17}));
  std::set<std::string> names(fault->reserved_name().begin(), fault->reserved_name().end());
  EXPECT_EQ(names, (std::set<std::string>{"FAULT_KIND_COMMAND_HOLD", "FAULT_KIND_AUTO_RE_ENABLE",
                                          "FAULT_KIND_ESTOP_RESUMED"}));
  // A reserved number must not come back as a live value.
  for (const auto& v : fault->value()) EXPECT_EQ(numbers.count(v.number()), 0u) << v.name();
  // Nothing else in the package reserves anything.
  for (const auto& f : set.file())
    for (const auto& e : f.enum_type())
      if (e.name() != "FaultKind") {
        EXPECT_EQ(e.reserved_range_size() + e.reserved_name_size(), 0) << e.name();
      }
}

TEST(DescriptorSet, HeaderAndDeclarationComments) {
  const auto set = load();
  for (const auto& f : set.file()) {
    // Source info is present only if the set was generated with it, and comments exist nowhere
    // else in a descriptor.
    ASSERT_TRUE(f.has_source_code_info()) << f.name();
    bool header = false;
    // A path alternates field numbers and indexes within the file descriptor: 4 is messages, 5 is
    // enums, and 2 inside a message is its fields. So {4, 0, 2, 1} is the second field of the
    // first message.
    std::set<std::vector<int>> commented;
    for (const auto& loc : f.source_code_info().location()) {
      std::vector<int> path(loc.path().begin(), loc.path().end());
      // Path [12] is the syntax statement; the header is detached before it.
      if (path == std::vector<int>{12} && loc.leading_detached_comments_size() > 0) header = true;
      if (!loc.leading_comments().empty()) commented.insert(path);
    }
    EXPECT_TRUE(header) << f.name() << " has no header comment";
    for (int i = 0; i < f.message_type_size(); ++i) {
      EXPECT_TRUE(commented.count({4, i})) << f.message_type(i).name();
      for (int j = 0; j < f.message_type(i).field_size(); ++j)
        EXPECT_TRUE(commented.count({4, i, 2, j}))
            << f.message_type(i).name() << "." << f.message_type(i).field(j).name();
    }
    for (int i = 0; i < f.enum_type_size(); ++i) EXPECT_TRUE(commented.count({5, i})) << f.enum_type(i).name();
  }
}

TEST(DescriptorSet, ControlPlaneServiceMethods) {
  const auto set = load();
  // Index 4 is services.proto in the pinned file order.
  const auto& services = set.file(4);
  ASSERT_EQ(services.service_size(), 1);
  const auto& svc = services.service(0);
  EXPECT_EQ(svc.name(), "ControlPlane");
  struct M {
    const char* name;
    bool client_streaming;
    bool server_streaming;
  };
  const M want[] = {
      {"Register", false, false},          {"Negotiate", false, false},
      {"StreamObservations", true, true},  {"GateActions", true, true},
      {"ClaimEpisode", false, false},      {"HandoffLease", false, false},
      {"RequestReset", false, true},       {"Heartbeat", true, true},
  };
  // Keyed by name, so the order in which methods are declared does not matter.
  std::map<std::string, std::pair<bool, bool>> got;
  for (const auto& m : svc.method()) got[m.name()] = {m.client_streaming(), m.server_streaming()};
  // With the size fixed at eight, finding all eight distinct names below also rules out extra
  // methods.
  ASSERT_EQ(got.size(), 8u);
  for (const auto& w : want) {
    ASSERT_TRUE(got.count(w.name)) << w.name;
    EXPECT_EQ(got[w.name], std::make_pair(w.client_streaming, w.server_streaming)) << w.name;
  }
  // The generated pool agrees, with the paths the transport calls.
  const auto* sd = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("quodra.v0.ControlPlane");
  ASSERT_NE(sd, nullptr);
  for (int i = 0; i < sd->method_count(); ++i) {
    // Has the form of a gRPC method path: a slash, the full service name, a slash and the method
    // name.
    const std::string path = "/" + sd->full_name() + "/" + sd->method(i)->name();
    EXPECT_TRUE(path.starts_with("/quodra.v0.ControlPlane/")) << path;
  }
}

TEST(DescriptorSet, BuildsAPoolThatFindsEveryMessage) {
  const auto set = load();
  // Starts empty and has no link to the generated pool, so whatever it finds came from the
  // embedded bytes.
  google::protobuf::DescriptorPool pool;
  // BuildFile returns null if an import has not been built yet, so this loop also depends on the
  // file order.
  for (const auto& f : set.file()) ASSERT_NE(pool.BuildFile(f), nullptr) << f.name();
  for (const char* name : {"quodra.v0.RobotDescription", "quodra.v0.Composite.Part", "quodra.v0.Sidecar",
                           "quodra.v0.EpisodeEvent", "quodra.v0.GateServerMessage",
                           "quodra.v0.TeleopStreamPacket", "quodra.v0.StreamPolicy.UplinkPolicy"})
    EXPECT_NE(pool.FindMessageTypeByName(name), nullptr) << name;
}

}  // namespace
