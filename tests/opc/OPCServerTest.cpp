// The link's translations between OPC UA and tags: status codes to quality words, quality
// words to their texts, and values both ways.

#include <gtest/gtest.h>

#include "model/ModbusRegister.h"
#include "opc/OPCServer.h"

using namespace velkor;
using namespace velkor::opc;

namespace {

// A quality word and the text QualityText must give for it.
struct QualityTextCase {
  uint16_t quality;
  const char* text;
};

class QualityTextTest : public ::testing::TestWithParam<QualityTextCase> {};

// Only the low byte counts, so 0xFF00 | 192 reads as 192. Within it, 192 is Good, 64 Uncertain and
// 0 Bad, while 128 has no name. The bits worth 4 to 32 pick a substatus, and the two lowest bits
// the limit: 0 ok, 1 low, 2 high, 3 const.
TEST_P(QualityTextTest, ReadsTheLowByte) {
  EXPECT_EQ(QualityText(GetParam().quality), GetParam().text);
}

// Traced cases: 219 = 192 + 24 + 3 is Good, local override, limit const. 30 = 28 + 2 is Bad, out
// of service, limit high. 72 = 64 + 8 has no Uncertain substatus text.
INSTANTIATE_TEST_SUITE_P(Words, QualityTextTest,
                         ::testing::Values(QualityTextCase{192, "Good limit ok"},
                                           QualityTextCase{216, "Good local override limit ok"},
                                           QualityTextCase{219, "Good local override limit const"},
                                           QualityTextCase{193, "Good limit low"},
                                           QualityTextCase{0xFF00 | 192, "Good limit ok"},
                                           QualityTextCase{0, "Bad limit ok"},
                                           QualityTextCase{4, "Bad Config error limit ok"},
                                           QualityTextCase{8, "Bad not connected limit ok"},
                                           QualityTextCase{12, "Bad device failure limit ok"},
                                           QualityTextCase{17, "Bad sensor failure limit low"},
                                           QualityTextCase{20, "Bad last known limit ok"},
                                           QualityTextCase{24, "Bad comm failure limit ok"},
                                           QualityTextCase{30, "Bad out of service limit high"},
                                           // Substatus texts stop at 31; 32..63 are still Bad.
                                           QualityTextCase{36, "Bad limit ok"},
                                           QualityTextCase{64, "Uncertain limit ok"},
                                           QualityTextCase{69, "Uncertain last usable limit low"},
                                           QualityTextCase{80, "Uncertain sensor cal limit ok"},
                                           QualityTextCase{86, "Uncertain egu exceeded limit high"},
                                           QualityTextCase{91, "Uncertain sub normal limit const"},
                                           QualityTextCase{72, "Uncertain limit ok"},
                                           // 128..191 has no quality name, only the limit.
                                           QualityTextCase{128, "limit ok"},
                                           QualityTextCase{191, "limit const"}));

// A name for the failure message, an OPC UA status code and the quality word it must map to.
struct StatusCase {
  const char* name;
  StatusCode status;
  uint16_t quality;
};

class QualityFromStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(QualityFromStatusTest, Maps) {
  EXPECT_EQ(QualityFromStatus(GetParam().status), GetParam().quality) << GetParam().name;
}

// Bit 31 makes Bad (0) whatever bit 30 says. Otherwise bit 30 makes Uncertain (64), and with
// neither set the result is Good (192). A recognised code in the upper half adds its substatus,
// while others add nothing, as GoodMoreData gives 192. Bits 8-9 become the limit and other low
// bits are dropped: 0x00000380 → 195, and 0x40940200 → 84 + 2 = 86.
INSTANTIATE_TEST_SUITE_P(
    Codes, QualityFromStatusTest,
    ::testing::Values(StatusCase{"Good", 0, 192}, StatusCase{"GoodLocalOverride", 0x00960000, 216},
                      StatusCase{"GoodMoreData", 0x00A60000, 192},
                      StatusCase{"Uncertain", 0x40000000, 64},
                      StatusCase{"UncertainLastUsableValue", 0x40900000, 68},
                      StatusCase{"UncertainSensorNotAccurate", 0x40930000, 80},
                      StatusCase{"UncertainEngineeringUnitsExceeded", 0x40940000, 84},
                      StatusCase{"UncertainSubNormal", 0x40950000, 88},
                      StatusCase{"UncertainInitialValue", 0x40920000, 64},
                      StatusCase{"Bad", 0x80000000, 0},
                      StatusCase{"BadConfigurationError", 0x80890000, 4},
                      StatusCase{"BadNotConnected", 0x808A0000, 8},
                      StatusCase{"BadDeviceFailure", 0x808B0000, 12},
                      StatusCase{"BadSensorFailure", 0x808C0000, 16},
                      StatusCase{"BadCommunicationError", 0x80050000, 24},
                      StatusCase{"BadNoCommunication", 0x80310000, 24},
                      StatusCase{"BadOutOfService", 0x808D0000, 28},
                      StatusCase{"BadNodeIdUnknown", 0x80340000, 0},
                      // Limit bits 8-9 and the other info bits.
                      StatusCase{"Good, limit low", 0x00000100, 193},
                      StatusCase{"Good, limit high", 0x00000200, 194},
                      StatusCase{"Good, limit constant, overflow bit", 0x00000380, 195},
                      StatusCase{"UncertainEngineeringUnitsExceeded, high", 0x40940200, 86},
                      StatusCase{"BadSensorFailure, low", 0x808C0100, 17},
                      StatusCase{"Bad (severity 11)", 0xC0000000, 0}));

// VariantFromUa keeps a kind a tag can hold. UInt16 becomes Word, SByte becomes ShortInt, and a
// UInt64 of 2^63, past the Int64 range, becomes a Double. Cyrillic text comes back unchanged.
TEST(OPCValues, FromUaKeepTheKindATagCanHold) {
  EXPECT_TRUE(VariantFromUa(UaVariant::Of(BuiltinType::UInt16, uint64_t(65535)))
                  .SameAs(Variant::OfWord(65535)));
  EXPECT_TRUE(VariantFromUa(UaVariant::Of(BuiltinType::SByte, int64_t(-5)))
                  .SameAs(Variant::OfShortInt(-5)));
  EXPECT_TRUE(VariantFromUa(UaVariant::Of(BuiltinType::UInt64, uint64_t(1) << 63))
                  .SameAs(Variant::OfDouble(9223372036854775808.0)));
  // Booleans travel as bool on the wire and in the codec.
  EXPECT_TRUE(VariantFromUa(UaVariant::Of(BuiltinType::Boolean, true)).SameAs(Variant(true)));
  EXPECT_EQ(VariantFromUa(UaVariant::Of(BuiltinType::String, std::string("Ёмкость"))).ToString(),
            "Ёмкость");
  UaVariant array = UaVariant::Of(BuiltinType::Int32, int64_t(1));
  // Flagging even a single value as an array is enough for VariantFromUa to refuse it.
  array.isArray = true;
  EXPECT_THROW(VariantFromUa(array), VelkorError);
  EXPECT_THROW(VariantFromUa(UaVariant::Of(BuiltinType::Guid, Guid{})), VelkorError);
}

TEST(OPCValues, ToUaConvertToTheItemsTypeOrRefuse) {
  // UaFromVariant converts to the item's type. Halves round to even (1.5 → 2), text is parsed
  // ("12" → Byte 12), and Word 1 becomes true. With Null, the value's own kind picks the type.
  // Out-of-range values (300 as SByte, -1 as UInt16) and unparsable text throw.
  EXPECT_EQ(UaFromVariant(Variant::OfWord(5), BuiltinType::Double),
            UaVariant::Of(BuiltinType::Double, 5.0));
  EXPECT_EQ(UaFromVariant(Variant(1.5), BuiltinType::Int32),
            UaVariant::Of(BuiltinType::Int32, int64_t(2)));  // half to even
  EXPECT_EQ(UaFromVariant(Variant::OfWord(7), BuiltinType::Null),
            UaVariant::Of(BuiltinType::UInt16, uint64_t(7)));
  EXPECT_EQ(UaFromVariant(Variant(std::string("12")), BuiltinType::Byte),
            UaVariant::Of(BuiltinType::Byte, uint64_t(12)));
  EXPECT_EQ(UaFromVariant(Variant::OfWord(1), BuiltinType::Boolean),
            UaVariant::Of(BuiltinType::Boolean, true));
  EXPECT_EQ(UaFromVariant(Variant(false), BuiltinType::Null),
            UaVariant::Of(BuiltinType::Boolean, false));
  EXPECT_THROW(UaFromVariant(Variant(300), BuiltinType::SByte), VelkorError);
  EXPECT_THROW(UaFromVariant(Variant(-1), BuiltinType::UInt16), VelkorError);
  EXPECT_THROW(UaFromVariant(Variant(std::string("abc")), BuiltinType::Double), VelkorError);
  // A date round-trips through local time.
  const Variant date = Variant::OfDateTime(EncodeOleDate(2024, 1, 2, 3, 4, 5, 600));
  const UaVariant ua = UaFromVariant(date, BuiltinType::DateTime);
  // SameAs needs the exact date, so the 600 ms must survive both conversions. The read-back text
  // goes into the failure message.
  EXPECT_TRUE(VariantFromUa(ua).SameAs(date)) << VariantFromUa(ua).ToString();
}

// Only numeric DataType nodes of namespace 0 map to builtin types (11 Double, 1 Boolean). The same
// number in namespace 1 gives Null.
TEST(OPCValues, DataTypeNodesOfBuiltInTypes) {
  EXPECT_EQ(BuiltinOfDataType(NodeId::Numeric(0, 11)), BuiltinType::Double);
  EXPECT_EQ(BuiltinOfDataType(NodeId::Numeric(0, 1)), BuiltinType::Boolean);
  EXPECT_EQ(BuiltinOfDataType(NodeId::Numeric(0, 29)), BuiltinType::Null);  // Enumeration
  EXPECT_EQ(BuiltinOfDataType(NodeId::Numeric(1, 11)), BuiltinType::Null);
}

}  // namespace
