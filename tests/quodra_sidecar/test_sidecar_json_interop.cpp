// Our proto3 JSON against a reader and a writer we did not write: PyPI
// protobuf's json_format over a pool built from the embedded descriptor set.
//
// For every message type of the schema, a few messages with random fields
// (every scalar kind, oneofs, explicit presence, maps, nesting) are written
// as JSON by us; the Python checker parses each strictly (unknown fields
// refused) and compares it with the binary encoding, and writes its own JSON
// of the same message, which we read back and compare. A sidecar written by
// write_sidecar with its manifest line is checked the same way.
//
// Runs $QUODRA_PYTHON, or the project's .venv/bin/python, on
// tests/quodra_sidecar/check_sidecar_json.py.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quodra_sidecar/builder.hpp"
#include "quodra_sidecar/json.hpp"
#include "quodra_sidecar/writer.hpp"
#include "quodra_types/pb.hpp"
#include "sidecar_testing.hpp"

namespace {

namespace gp = google::protobuf;
namespace fs = std::filesystem;
namespace v0 = quodra::v0;
namespace sj = quodra_sidecar::json;
using quodra_sidecar::testing::read_file;
using quodra_sidecar::testing::write_file;

// Appends the full name of `m`, then those of its nested types, parent first: with prefix "p", a
// message M holding N gives "p.M" and "p.M.N". The entry types protobuf generates for map fields
// are left out; they are exercised through the map field that owns them.
void collect(const gp::DescriptorProto& m, const std::string& prefix, std::vector<std::string>& out) {
  if (m.options().map_entry()) return;
  const std::string name = prefix + "." + m.name();
  out.push_back(name);
  for (const auto& n : m.nested_type()) collect(n, name, out);
}

// Keeps the order of the embedded set. The test numbers its seeds along this list, so a type
// inserted in the schema changes the random content of the types after it.
std::vector<std::string> all_message_names() {
  auto set = quodra_types::pb::decode<gp::FileDescriptorSet>(quodra_types::pb::FILE_DESCRIPTOR_SET);
  std::vector<std::string> out;
  for (const auto& f : set->file()) {
    for (const auto& m : f.message_type()) collect(m, f.package(), out);
  }
  return out;
}

// Fills a message of any type through reflection. All choices draw from one generator in call
// order, so adding, removing or moving a single draw changes everything that follows for the same
// seed.
class Filler {
 public:
  explicit Filler(unsigned seed) : rng_(seed) {}

  void fill(gp::Message& m, int depth) {
    const auto* d = m.GetDescriptor();
    // The synthetic oneofs behind `optional` fields are not counted here; those fields are handled
    // as ordinary ones in the second loop.
    for (int k = 0; k < d->real_oneof_decl_count(); ++k) {
      const auto* o = d->oneof_decl(k);  // real oneofs come first
      const int pick = pick_int(0, o->field_count());  // field_count: none
      // A default value is allowed because a oneof member is present once set, even to zero, and
      // the JSON has to show which member it was.
      if (pick < o->field_count()) set_one(m, o->field(pick), depth, /*allow_default=*/true);
    }
    for (int k = 0; k < d->field_count(); ++k) {
      const auto* f = d->field(k);
      // Setting another member here would clear the one chosen above.
      if (f->real_containing_oneof() != nullptr) continue;
      if (!coin()) continue;
      // A map field also counts as repeated, so this test has to come first.
      if (f->is_map()) {
        const int n = pick_int(1, 3);
        for (int e = 0; e < n; ++e) {
          gp::Message* entry = m.GetReflection()->AddMessage(&m, f);
          // The key is built from `e` to keep the entries apart; the value may be the default,
          // since an entry exists whatever it holds.
          set_key(*entry, f->message_type()->map_key(), e);
          set_one(*entry, f->message_type()->map_value(), depth, true);
        }
      } else if (f->is_repeated()) {
        const int n = pick_int(1, 3);
        for (int e = 0; e < n; ++e) add_one(m, f, depth);
      } else {
        // Without presence, a field set to its default cannot be told from one left unset, so the
        // default is requested only where the two differ.
        set_one(m, f, depth, f->has_presence());
      }
    }
  }

 private:
  bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }
  int pick_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class T, std::size_t N>
  T pick(const T (&xs)[N]) {
    return xs[static_cast<std::size_t>(pick_int(0, static_cast<int>(N) - 1))];
  }

  // Each part is valid UTF-8 by itself, so any sequence of them is too, as proto3 requires of
  // string fields. Several parts need escaping in JSON: the quote, the backslash and the control
  // characters.
  std::string text() {
    static const char* const parts[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f",
                                        "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "0"};
    std::string s;
    const int n = pick_int(1, 8);
    for (int k = 0; k < n; ++k) s += pick(parts);
    return s;
  }

  // Any byte values, so usually not valid UTF-8. Lengths 1 to 7 reach every form of base64
  // padding: 3 bytes need none, 4 need two signs, 5 need one.
  std::string bytes() {
    std::string s(static_cast<std::size_t>(pick_int(1, 7)), '\0');
    for (auto& c : s) c = static_cast<char>(pick_int(0, 255));
    return s;
  }

  // The infinities have no JSON number and travel as strings. NaN is not in the list: the
  // differencer does not treat two NaNs as equal by default, so even a faithful round trip would
  // be reported as a difference.
  double real() {
    static const double xs[] = {0.1, -2.5, 1e300, -2.5e-300, 123456789.125, 5e-324, 1e22, 3.0,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()};
    return pick(xs);
  }

  void set_key(gp::Message& entry, const gp::FieldDescriptor* key, int index) {
    const auto* r = entry.GetReflection();
    using FD = gp::FieldDescriptor;
    switch (key->cpp_type()) {
      // The leading digit keeps the keys distinct whatever the random text is.
      case FD::CPPTYPE_STRING: r->SetString(&entry, key, std::to_string(index) + text()); break;
      // Indexes 0, 1, 2 give the keys -1, 0, 1: a negative one and the default are both covered.
      case FD::CPPTYPE_INT32: r->SetInt32(&entry, key, index - 1); break;
      case FD::CPPTYPE_INT64: r->SetInt64(&entry, key, index - 1); break;
      case FD::CPPTYPE_UINT32: r->SetUInt32(&entry, key, static_cast<std::uint32_t>(index)); break;
      case FD::CPPTYPE_UINT64: r->SetUInt64(&entry, key, static_cast<std::uint64_t>(index)); break;
      // Index 2 gives false again, as index 0 did, so such a map has at most two distinct keys.
      case FD::CPPTYPE_BOOL: r->SetBool(&entry, key, index % 2 == 1); break;
      default: break;
    }
  }

  int enum_value(const gp::FieldDescriptor* f) {
    const auto* e = f->enum_type();
    if (pick_int(0, 5) == 0) return 99;  // a number the schema does not name
    // Picked by position and then turned into its number, because enum numbers may have gaps.
    return e->value(pick_int(0, e->value_count() - 1))->number();
  }

  // A singular value; with `allow_default`, sometimes the type's default.
  void set_one(gp::Message& m, const gp::FieldDescriptor* f, int depth, bool allow_default) {
    // One time in five. When the default is not allowed, the && skips the draw as well.
    set_value(m, f, depth, allow_default && pick_int(0, 4) == 0);
  }

  std::int32_t i32() {
    static const std::int32_t xs[] = {1, -1, std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max(), 42};
    return pick(xs);
  }

  // With `zero` the default is still set explicitly, which marks a field with presence as present.
  void set_value(gp::Message& m, const gp::FieldDescriptor* f, int depth, bool zero) {
    const auto* r = m.GetReflection();
    using FD = gp::FieldDescriptor;
    // The last value is 2^53 + 1: a reader that went through a double would return
    // 9007199254740992. The last unsigned value below, 2^54 + 1, catches the same loss.
    static const std::int64_t i64[] = {1, -1, std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max(),
                                       9007199254740993};
    static const std::uint32_t u32[] = {1, 7, std::numeric_limits<std::uint32_t>::max()};
    static const std::uint64_t u64[] = {1, std::numeric_limits<std::uint64_t>::max(),
                                        18014398509481985u};
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: r->SetInt32(&m, f, zero ? 0 : i32()); break;
      case FD::CPPTYPE_INT64: r->SetInt64(&m, f, zero ? 0 : pick(i64)); break;
      case FD::CPPTYPE_UINT32: r->SetUInt32(&m, f, zero ? 0 : pick(u32)); break;
      case FD::CPPTYPE_UINT64: r->SetUInt64(&m, f, zero ? 0 : pick(u64)); break;
      // Quarters from -2 to 2 plus 0.1, such as -1.9 or 0.1: never zero, and not exact in binary,
      // so the printed digits matter.
      case FD::CPPTYPE_FLOAT: r->SetFloat(&m, f, zero ? 0.0f : static_cast<float>(pick_int(-8, 8)) / 4.0f + 0.1f); break;
      case FD::CPPTYPE_DOUBLE: r->SetDouble(&m, f, zero ? 0.0 : real()); break;
      case FD::CPPTYPE_BOOL: r->SetBool(&m, f, !zero); break;
      case FD::CPPTYPE_ENUM: r->SetEnumValue(&m, f, zero ? 0 : enum_value(f)); break;
      case FD::CPPTYPE_STRING:
        // Strings and bytes share one C++ type; only type() tells them apart, and random bytes
        // must not end up in a string field.
        r->SetString(&m, f, zero ? std::string() : f->type() == FD::TYPE_BYTES ? bytes() : text());
        break;
      case FD::CPPTYPE_MESSAGE: {
        // Creating the submessage marks it present even if it stays empty. The depth limit ends
        // the recursion for types that contain themselves: the root is depth 0, and submessages of
        // a depth 3 message stay empty.
        gp::Message* sub = r->MutableMessage(&m, f);
        if (!zero && depth < 3) fill(*sub, depth + 1);
        break;
      }
    }
  }

  // Elements have no presence, so there is no `zero` here; a false or an empty submessage still
  // takes its place in the list.
  void add_one(gp::Message& m, const gp::FieldDescriptor* f, int depth) {
    const auto* r = m.GetReflection();
    using FD = gp::FieldDescriptor;
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: r->AddInt32(&m, f, i32()); break;
      case FD::CPPTYPE_INT64: r->AddInt64(&m, f, -7); break;
      case FD::CPPTYPE_UINT32: r->AddUInt32(&m, f, 3); break;
      case FD::CPPTYPE_UINT64: r->AddUInt64(&m, f, std::numeric_limits<std::uint64_t>::max()); break;
      case FD::CPPTYPE_FLOAT: r->AddFloat(&m, f, 0.1f); break;
      case FD::CPPTYPE_DOUBLE: r->AddDouble(&m, f, real()); break;
      case FD::CPPTYPE_BOOL: r->AddBool(&m, f, coin()); break;
      case FD::CPPTYPE_ENUM: r->AddEnumValue(&m, f, enum_value(f)); break;
      case FD::CPPTYPE_STRING:
        r->AddString(&m, f, f->type() == FD::TYPE_BYTES ? bytes() : text());
        break;
      case FD::CPPTYPE_MESSAGE: {
        gp::Message* sub = r->AddMessage(&m, f);
        if (depth < 3) fill(*sub, depth + 1);
        break;
      }
    }
  }

  std::mt19937 rng_;
};

std::string python() {
  // An empty variable counts as unset.
  if (const char* p = std::getenv("QUODRA_PYTHON"); p != nullptr && *p != '\0') return p;
  return std::string(QUODRA_SOURCE_DIR) + "/.venv/bin/python";
}

// Runs the checker on `root`; its output goes to root/checker.log.
int run_checker(const fs::path& root) {
  const std::string py = python();
  const std::string script = std::string(QUODRA_SOURCE_DIR) + "/tests/quodra_sidecar/check_sidecar_json.py";
  const std::string log = (root / "checker.log").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* out = std::freopen(log.c_str(), "w", stdout);
    // Both streams go to the log, so a Python traceback or the exec error below shows up in the
    // test's failure message.
    if (out != nullptr) ::dup2(::fileno(stdout), 2);
    ::execl(py.c_str(), py.c_str(), script.c_str(), root.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed, as it does not return otherwise.
    std::perror("exec");
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A checker killed by a signal also gives a nonzero result: signal 9 becomes 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Compares parsed messages, not bytes, since equal messages may be encoded differently, for
// example in the order of map entries. If either side does not parse, the result is false and
// `diff` gets nothing.
bool same(const std::string& name, const std::string& a, const std::string& b, std::string* diff) {
  const gp::Descriptor* d = *sj::descriptor(name);
  // Declared before the messages so that it is destroyed after them; they depend on it.
  gp::DynamicMessageFactory factory;
  std::unique_ptr<gp::Message> ma(factory.GetPrototype(d)->New());
  std::unique_ptr<gp::Message> mb(factory.GetPrototype(d)->New());
  if (!ma->ParseFromString(a) || !mb->ParseFromString(b)) return false;
  gp::util::MessageDifferencer differ;
  // Has to be set before Compare runs.
  differ.ReportDifferencesToString(diff);
  return differ.Compare(*ma, *mb);
}

v0::Sidecar sample_sidecar() {
  quodra_sidecar::builder::SidecarBuilder b;
  b.episode_id = quodra_types::ids::EpisodeId("ep-\xc3\xa9");
  b.robot_id = quodra_types::ids::RobotId("robot-1");
  b.cell_id = quodra_types::ids::CellId("cell-1");
  b.task = "stack \"red\" on blue\n";
  b.task_metadata = {{"operator", "ana"}, {"shift", "night"}};
  b.clock_anchor = {quodra_types::time::MonoNs{0}, 1'700'000'000'000'000'000};
  b.outcome = v0::TERMINAL_OUTCOME_FAILURE;
  // 100 ns after the anchor on both clocks; the events at 150, 160 and 170 fall between this and
  // the close at 200.
  b.open_bounds(100, 1'700'000'000'000'000'100);
  v0::EpisodeEvent granted;
  granted.set_t_ns(150);
  granted.mutable_claim()->set_kind(v0::CLAIM_EVENT_KIND_GRANTED);
  granted.mutable_claim()->mutable_claim()->set_claim_id("c1");
  granted.mutable_claim()->mutable_claim()->mutable_actor()->set_kind(v0::ACTOR_KIND_TELEOPERATOR);
  b.push_event(granted);
  v0::EpisodeEvent gate;
  gate.set_t_ns(160);
  gate.mutable_gate()->set_to(v0::GATE_MODE_INTERVENTION);
  b.push_event(gate);
  v0::EpisodeEvent post;
  post.set_t_ns(170);
  post.mutable_state()->set_from(v0::EPISODE_STATE_RUNNING);
  post.mutable_state()->set_to(v0::EPISODE_STATE_POST_RESET);
  b.push_event(post);
  b.close_bounds(200, 1'700'000'000'000'000'200);
  return *std::move(b).finish("sha256:00ff");
}

TEST(SidecarJsonInterop, PythonProtobufAgrees) {
  const std::string py = python();
  ASSERT_EQ(::access(py.c_str(), X_OK), 0)
      << "no Python at " << py << " (run tools/bootstrap.sh, or set QUODRA_PYTHON)";

  quodra_sidecar::testing::TempDir root;
  write_file(root / "descriptor_set.bin", std::string(quodra_types::pb::FILE_DESCRIPTOR_SET));
  fs::create_directory(root / "cases");
  std::ofstream index(root / "cases.tsv");
  std::vector<std::pair<std::string, std::string>> cases;  // name, binary
  gp::DynamicMessageFactory factory;
  unsigned seed = 1;
  for (const auto& name : all_message_names()) {
    // The seed advances for the empty case too: the first type has seeds 1 to 4, the second 5 to
    // 8.
    for (int k = 0; k < 4; ++k, ++seed) {
      const gp::Descriptor* d = *sj::descriptor(name);
      std::unique_ptr<gp::Message> m(factory.GetPrototype(d)->New());
      // Case 0 stays empty, so each type is also tested with no field set.
      if (k > 0) Filler(seed).fill(*m, 0);
      const std::string bin = m->SerializeAsString();
      auto json = sj::encoded_to_json(name, bin);
      ASSERT_TRUE(json.has_value()) << name << ": " << json.error().display();
      // Taken before the push below, so the stem equals the case's index in `cases`; the last loop
      // finds Python's answer by that index.
      const std::string stem = std::to_string(cases.size());
      write_file(root / "cases" / (stem + ".bin"), bin);
      write_file(root / "cases" / (stem + ".json"), *json);
      index << stem << '\t' << name << '\n';
      cases.emplace_back(name, bin);
    }
  }
  // Flushes the index; the checker could otherwise read a list with its end missing.
  index.close();

  const fs::path rec = root / "rec";
  fs::create_directory(rec);
  const v0::Sidecar sidecar = sample_sidecar();
  auto path = quodra_sidecar::writer::write_sidecar(rec, sidecar);
  ASSERT_TRUE(path.has_value()) << path.error().display();
  // The stem has to match the episode id in sample_sidecar, so that the binary lies beside the
  // JSON file of the same name.
  write_file(rec / "ep-\xc3\xa9.sidecar.bin", sidecar.SerializeAsString());
  auto manifest = quodra_sidecar::writer::ManifestWriter::open(rec);
  ASSERT_TRUE(manifest.has_value());
  ASSERT_TRUE(manifest->append(sidecar, *path).has_value());

  const int rc = run_checker(root.path());
  const std::string log = read_file(root / "checker.log");
  // Stops here on failure, because the loop below needs the files the checker writes.
  ASSERT_EQ(rc, 0) << log;
  std::cout << "checker: " << log;

  // Python's own JSON of every case reads back to the same message.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, bin] = cases[i];
    const std::string text = read_file(root / "cases" / (std::to_string(i) + ".py.json"));
    auto back = sj::json_to_encoded(name, text);
    ASSERT_TRUE(back.has_value()) << name << " case " << i << ": " << back.error().display() << "\n" << text;
    std::string diff;
    EXPECT_TRUE(same(name, bin, *back, &diff)) << name << " case " << i << ": " << diff << "\n" << text;
  }
}

}  // namespace
