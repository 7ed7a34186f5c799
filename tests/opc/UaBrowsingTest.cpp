// What the server selection and the item browser need of the client: FindServers (the
// answer's codec, truncated and lying answers, and the real peer, which as a plain server
// names itself) and reads of the attributes other than Value.

#include <gtest/gtest.h>

#include <cstdlib>

#include "opc/OpcPeer.h"
#include "opc/UaClient.h"

using namespace velkor;
using namespace velkor::opc;

namespace {

// Writes a response header after the FindServers type id: timestamp 0, handle 7, the service
// result, no diagnostics, a null string table and an empty extension object. Passing a Bad result
// lets a test check that the decoder throws with that status.
void AnswerHeader(UaWriter& w, StatusCode result = status::kGood) {
  w.NodeId(NodeId::Numeric(0, typeid_::kFindServersResponse));
  w.I64(0);
  w.U32(7);
  w.U32(result);
  w.Byte(0);  // no diagnostics
  w.I32(-1);  // string table
  w.ExtensionObject({});
}

// The name goes out as LocalizedText with locale en. The two null strings fill the fields between
// the type and the discovery URLs.
void Application(UaWriter& w, const ApplicationDescription& a) {
  w.String(a.applicationUri);
  w.String(a.productUri);
  w.LocalizedText({"en", a.applicationName});
  w.U32(a.applicationType);
  w.NullString();
  w.NullString();
  w.StringArray(a.discoveryUrls);
}

std::vector<uint8_t> Answer(const std::vector<ApplicationDescription>& apps) {
  UaWriter w;
  AnswerHeader(w);
  w.I32(int32_t(apps.size()));
  for (const auto& a : apps) Application(w, a);
  return w.Take();
}

// The first server has a non-Latin name and two URLs. The second has type 3 and no URLs, so an
// empty array is decoded too.
const std::vector<ApplicationDescription> kTwo = {
    {"urn:a", "urn:p", "Насосная", 0, {"opc.tcp://10.0.0.1:4840/a", "opc.tcp://a:4840/a"}},
    {"urn:lds", "", "LDS", 3, {}},
};

}  // namespace

TEST(FindServersCodec, DecodesEveryServerItsUrlsAndType) {
  const auto bytes = Answer(kTwo);
  UaReader r(bytes);
  const auto got = DecodeFindServers(r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].applicationUri, "urn:a");
  EXPECT_EQ(got[0].applicationName, "Насосная");
  EXPECT_EQ(got[0].applicationType, 0u);
  EXPECT_EQ(got[0].discoveryUrls, kTwo[0].discoveryUrls);
  EXPECT_EQ(got[1].applicationType, 3u);
  EXPECT_TRUE(got[1].discoveryUrls.empty());
}

// The header fields are read and dropped. After the URL come two null arrays (count -1), so
// nothing is filtered out, and nothing may remain after them.
TEST(FindServersCodec, RequestNamesTheUrlAndAsksForAll) {
  UaWriter w;
  EncodeFindServers(w, {}, "opc.tcp://h:1/x");
  UaReader r(w.Out());
  EXPECT_EQ(r.NodeId(), NodeId::Numeric(0, typeid_::kFindServersRequest));
  r.NodeId();
  r.I64();
  r.U32();
  r.U32();
  r.String();
  r.U32();
  r.ExtensionObject();
  EXPECT_EQ(r.String(), "opc.tcp://h:1/x");
  EXPECT_EQ(r.I32(), -1);
  EXPECT_EQ(r.I32(), -1);
  EXPECT_EQ(r.Left(), 0u);
}

// Each prefix, a count of 1 << 30 with nothing behind it, and one trailing byte must all throw. A
// Bad result must keep its own status rather than a decoding error.
TEST(FindServersCodec, RefusesTruncatedAndLyingAnswers) {
  const auto bytes = Answer(kTwo);
  for (size_t n = 0; n < bytes.size(); ++n) {
    UaReader r(std::span<const uint8_t>(bytes).first(n));
    EXPECT_THROW(DecodeFindServers(r), OpcError) << "prefix of " << n;
  }
  // A count far beyond the bytes that follow is refused before anything is allocated.
  UaWriter w;
  AnswerHeader(w);
  w.I32(1 << 30);
  UaReader lying(w.Out());
  EXPECT_THROW(DecodeFindServers(lying), OpcError);
  // Trailing bytes.
  auto longer = Answer(kTwo);
  longer.push_back(0);
  UaReader trailing(longer);
  EXPECT_THROW(DecodeFindServers(trailing), OpcError);
  // A failed service carries its status.
  UaWriter bad;
  AnswerHeader(bad, status::kBadTimeout);
  UaReader failed(bad.Out());
  try {
    DecodeFindServers(failed);
    ADD_FAILURE() << "a Bad service result must throw";
  } catch (const OpcError& e) {
    EXPECT_EQ(e.Status(), status::kBadTimeout);
  }
}

// After the header come a Double and a UInt32, then one item carrying the attribute 3 as passed, a
// null index range, and a data encoding whose name is null.
TEST(ReadCodec, AsksForNoDataEncoding) {
  UaWriter w;
  EncodeRead(w, {}, {NodeId::Numeric(0, 85)}, 3);
  UaReader r(w.Out());
  r.NodeId();
  r.NodeId();
  r.I64();
  r.U32();
  r.U32();
  r.String();
  r.U32();
  r.ExtensionObject();
  r.F64();
  r.U32();
  ASSERT_EQ(r.I32(), 1);
  EXPECT_EQ(r.NodeId(), NodeId::Numeric(0, 85));
  EXPECT_EQ(r.U32(), 3u);
  EXPECT_EQ(r.I32(), -1);  // index range
  EXPECT_EQ(r.U16(), 0u);  // data encoding: namespace 0, null name
  EXPECT_EQ(r.I32(), -1);
  EXPECT_EQ(r.Left(), 0u);
}

// The peer is started once per suite, and only when Missing() is empty. Otherwise SetUp skips each
// test, or fails it when VELKOR_OPC_PEER_REQUIRED is set, so s_peer is never used while null.
class BrowsingPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (velkor::testing::OpcPeer::Missing().empty()) s_peer = new velkor::testing::OpcPeer;
  }
  static void TearDownTestSuite() {
    delete s_peer;
    s_peer = nullptr;
  }
  void SetUp() override {
    if (const std::string missing = velkor::testing::OpcPeer::Missing(); !missing.empty()) {
      if (std::getenv("VELKOR_OPC_PEER_REQUIRED")) FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    ASSERT_FALSE(s_peer->Url().empty()) << "the OPC UA peer did not start: " << s_peer->Errors();
  }
  static const std::string& Url() { return s_peer->Url(); }
  static velkor::testing::OpcPeer* s_peer;
};
velkor::testing::OpcPeer* BrowsingPeerTest::s_peer = nullptr;

// OpenChannel without Connect is enough for FindServers. The plain server must list only itself,
// with type 0 and a discovery URL containing /velkor.
TEST_F(BrowsingPeerTest, APlainServerNamesItself) {
  UaClient client;
  client.OpenChannel(Url());
  const auto servers = client.FindServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].applicationType, 0u);
  EXPECT_FALSE(servers[0].applicationName.empty());
  ASSERT_FALSE(servers[0].discoveryUrls.empty());
  EXPECT_NE(servers[0].discoveryUrls[0].find("/velkor"), std::string::npos)
      << servers[0].discoveryUrls[0];
}

// A variable's name, data type and access level, as the item browser lists them.
TEST_F(BrowsingPeerTest, ReadsAttributesOfAVariable) {
  UaClient client;
  client.Connect(Url());
  const NodeId level = NodeId::String(1, "Tank.Level");
  const NodeId serial = NodeId::String(1, "Tank.Serial");
  // Read answers one DataValue per node in request order, so index 0 is Tank.Level and index 1 is
  // Tank.Serial.
  const auto names = client.Read({level, serial}, 3);
  ASSERT_TRUE(names[0].value) << StatusText(names[0].status);
  EXPECT_EQ(std::get<QualifiedName>(names[0].value->value), (QualifiedName{1, "Level"}));
  const auto types = client.Read({level, serial}, 14);
  ASSERT_TRUE(types[0].value && types[1].value);
  EXPECT_EQ(std::get<NodeId>(types[0].value->value), NodeId::Numeric(0, 11));
  EXPECT_EQ(std::get<NodeId>(types[1].value->value), NodeId::Numeric(0, 7));
  const auto access = client.Read({level, serial}, 17);
  ASSERT_TRUE(access[0].value && access[1].value);
  EXPECT_EQ(std::get<uint64_t>(access[0].value->value), 3u);  // read and write
  EXPECT_EQ(std::get<uint64_t>(access[1].value->value), 1u);  // read only
}
