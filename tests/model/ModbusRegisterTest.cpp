/*
 * Tests TModbusRegister tags on the ModelTest fixture's device, which, as used here, places a tag
 * with AddTag(name, type, address) and reads stored register bytes with Regs(address, count). Most
 * checks call SetValue, compare the converted value and the bytes in the address space, then read
 * them back with ReadTagFromSpace. Others cover type changes, bit addressing, string limits, error
 * reporting and cloning.
 */
#include <gtest/gtest.h>

#include "ModelFixture.h"
#include "model/ModbusRegister.h"

namespace velkor {
namespace {

using Bytes = std::vector<uint8_t>;

class Tag : public ModelTest {};

// A default tag is a Word (type 18, per TypeTexts) in holding registers at address 0, with format
// 2, a Word 0 value, manual work, one register and a three-line empty script.
TEST_F(Tag, NewTagDefaults) {
  TModbusRegister tag;
  EXPECT_EQ(tag.vType(), 18);
  EXPECT_EQ(tag.Addr, 0);
  EXPECT_EQ(tag.mSpace, kHoldingRegs);
  EXPECT_EQ(tag.DataFormat, 2);
  EXPECT_TRUE(tag.GetValue().SameAs(Variant::OfWord(0)));
  EXPECT_EQ(tag.WorkType, kWorkManual);
  EXPECT_EQ(tag.Period, 100);
  EXPECT_EQ(tag.IncDec.ToInt64(), 1);
  EXPECT_EQ(tag.Script().ExecuteText,
            (std::vector<std::string>{"//Скрипт на исполнение", "begin", "end;"}));
  EXPECT_EQ(tag.RegisterCount(), 1u);
}

// What SetValue must leave in the registers, per type and byte order.
struct SetCase {
  const char* name;
  uint16_t type;
  uint8_t format;
  uint32_t regsCount;  // String only
  Variant input;
  const char* valueText;           // the value afterwards
  Bytes regs;                      // at address 5
  const char* readBack = nullptr;  // the value the registers give back, if not valueText
};

class SetValueCase : public ModelTest, public ::testing::WithParamInterface<SetCase> {};

// DataFormat and SetRegsCount are set before SetValue so the bytes are laid out with them. The
// value takes the tag's type whatever the input's kind, so 2.5 into a Word is stored as Word 2.
TEST_P(SetValueCase, StoresConvertedValueAndRegisterBytes) {
  const SetCase& c = GetParam();
  TModbusRegister* tag = AddTag("T", c.type, 5);
  tag->DataFormat = c.format;
  tag->SetRegsCount(c.regsCount);
  tag->SetValue(c.input);
  EXPECT_EQ(tag->ValueText(), c.valueText);
  EXPECT_EQ(uint16_t(tag->GetValue().Type()), c.type);
  EXPECT_EQ(Regs(5, uint16_t(c.regs.size() / 2)), c.regs);
  // Reading the registers back gives the same value.
  EXPECT_EQ(tag->ReadTagFromSpace().ConvertTo(VarType(c.type)).ToString(),
            c.readBack ? c.readBack : tag->GetValue().ToString());
}

// Halves round to even (2.5 → 2, 3.5 → 4). On a Word, format 2 stores the high byte first and 1
// the low. Format 4 puts the low word first, each word high byte first: 0x11223344 → 33 44 11 22.
// Formats 6 and 14 store every byte high first. DateTime 1.0 is the OLE date 31.12.1899. For
// strings, format 2 swaps each register's two characters and pads with 0. A longer text keeps its
// full value, but only two characters per register reach the store.
INSTANTIATE_TEST_SUITE_P(
    Types, SetValueCase,
    ::testing::Values(
        SetCase{"WordHalfDown", 18, 2, 0, 2.5, "2", {0x00, 0x02}},
        SetCase{"WordHalfUp", 18, 2, 0, 3.5, "4", {0x00, 0x04}},
        SetCase{"WordLowFirst", 18, 1, 0, 258, "258", {0x02, 0x01}},
        SetCase{"WordFromText", 18, 2, 0, "65535", "65535", {0xFF, 0xFF}},
        SetCase{"ShortIntNegative", 2, 2, 0, -2, "-2", {0xFF, 0xFE}},
        SetCase{"IntegerMinusOne", 3, 6, 0, -1, "-1", {0xFF, 0xFF, 0xFF, 0xFF}},
        SetCase{"DWordMax", 19, 4, 0, int64_t(4294967295), "4294967295", {0xFF, 0xFF, 0xFF, 0xFF}},
        SetCase{"DWordLowWordFirst",
                19,
                4,
                0,
                int64_t(0x11223344),
                "287454020",
                {0x33, 0x44, 0x11, 0x22}},
        SetCase{"FloatLowWordFirst", 4, 4, 0, 1.0, "1", {0x00, 0x00, 0x3F, 0x80}},
        SetCase{"FloatHighFirst", 4, 6, 0, 1.0, "1", {0x3F, 0x80, 0x00, 0x00}},
        SetCase{"FloatTenth", 4, 6, 0, 0.1, "0.1", {0x3D, 0xCC, 0xCC, 0xCD}},
        SetCase{
            "DoubleTenth", 5, 14, 0, 0.1, "0.1", {0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
        SetCase{"DateTimeDayOne",
                7,
                14,
                0,
                Variant::OfDateTime(1.0),
                "31.12.1899",
                {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        SetCase{"Int64Min",
                20,
                14,
                0,
                int64_t(INT64_MIN),
                "-9223372036854775808",
                {0x80, 0, 0, 0, 0, 0, 0, 0}},
        SetCase{"StringSwapped", 256, 2, 2, "ABC", "ABC", {'B', 'A', 0, 'C'}},
        SetCase{"StringCut", 256, 1, 2, "ABCDEF", "ABCDEF", {'A', 'B', 'C', 'D'}, "ABCD"}),
    [](const auto& info) { return std::string(info.param.name); });

// Writing the read-back into the tag makes the cut stick. The first SetValue keeps six characters,
// and the second keeps only the four that two registers hold.
TEST_F(Tag, StringLongerThanItsRegistersIsCutOnReadBack) {
  TModbusRegister* tag = AddTag("S", 256, 0);
  tag->SetRegsCount(2);
  tag->SetValue("ABCDEF");
  tag->SetValue(tag->ReadTagFromSpace());
  EXPECT_EQ(tag->ValueText(), "ABCD");
}

// A failed conversion throws before anything is stored: 70000 and -1 overflow a Word, and "12a" is
// not a number. Both the value and register 3 still hold 1234 = 0x04D2.
TEST_F(Tag, FailedConversionKeepsValueAndRegisters) {
  TModbusRegister* tag = AddTag("W", 18, 3);
  tag->SetValue(1234);
  EXPECT_THROW(tag->SetValue(70000), OverflowError);
  EXPECT_THROW(tag->SetValue(-1), OverflowError);
  EXPECT_THROW(tag->SetValue("12a"), ConversionError);
  EXPECT_EQ(tag->ValueText(), "1234");
  EXPECT_EQ(Regs(3, 1), (Bytes{0x04, 0xD2}));
}

// Both tags share register 5, so the ShortInt -2 stored as 0xFFFE reads as 65534 through the Word
// tag.
TEST_F(Tag, ReadBackOfTheSameBytesDependsOnSignedness) {
  TModbusRegister* s = AddTag("S", 2, 5);
  TModbusRegister* w = AddTag("W", 18, 5);
  s->SetValue(-2);
  EXPECT_EQ(w->ReadTagFromSpace().ToString(), "65534");
  EXPECT_EQ(s->ReadTagFromSpace().ToString(), "-2");
}

// SetType converts Min and Max to the new type. If either fails, it throws and keeps the old type
// and both values, so a Max of 100000 keeps the tag an Integer.
TEST_F(Tag, SetTypeConvertsParametersOrChangesNothing) {
  TModbusRegister* tag = AddTag("T", 5);
  tag->Min = 1.5;
  tag->Max = 100000;
  tag->SetType(3);  // Integer: 1.5 rounds to 2
  EXPECT_EQ(tag->Min.Type(), VarType::Integer);
  EXPECT_EQ(tag->Min.ToInt64(), 2);
  EXPECT_THROW(tag->SetType(18), OverflowError);  // Max does not fit a Word
  EXPECT_EQ(tag->vType(), 3);
  EXPECT_EQ(tag->Max.ToInt64(), 100000);
  EXPECT_THROW(tag->SetType(6), VelkorError);  // no such type
  tag->SetType(11);                            // Bool leaves the parameters alone
  EXPECT_EQ(tag->Max.Type(), VarType::Integer);
}

// A Bool in holding registers takes "register.bit", so 10.3 sets bit 3 of register 10, stored as
// 00 08. An address without a bit throws and keeps the old address. A bit over 15 is stored as 15,
// and a non-numeric register or one above 65535 throws.
TEST_F(Tag, BoolInRegisterAddressesRegisterAndBit) {
  TModbusRegister* tag = AddTag("Reg", 11);
  tag->ParseAddress("10.3");
  tag->SetValue(true);
  EXPECT_EQ(Regs(10, 1), (Bytes{0x00, 0x08}));
  EXPECT_EQ(tag->AddressText(), "10.3");
  EXPECT_EQ(tag->Caption(), "Reg (10.3) - Bool");
  EXPECT_THROW(tag->ParseAddress("10"), VelkorError);
  EXPECT_EQ(tag->AddressText(), "10.3");
  tag->ParseAddress("10.20");
  EXPECT_EQ(tag->BitAddr, 15);
  EXPECT_THROW(tag->ParseAddress("x.1"), ConversionError);
  EXPECT_THROW(tag->ParseAddress("70000.1"), OverflowError);
}

// In coils the address is the coil number alone. A BitAddr set later changes neither where the
// value goes nor the address text.
TEST_F(Tag, BoolInCoilsIgnoresBitNumber) {
  TModbusRegister* tag = AddTag("C", 11);
  tag->mSpace = kCoils;
  tag->ParseAddress("7");
  tag->BitAddr = 5;
  tag->SetValue("TRUE");
  EXPECT_TRUE(device->Space().ReadBit(7, 0, kCoils));
  EXPECT_EQ(tag->AddressText(), "7");
  EXPECT_EQ(tag->ValueText(), "True");
}

// A Word tag in the coil space writes no coil and reads back 0.
TEST_F(Tag, NumberInABitSpaceStoresNothingAndReadsZero) {
  TModbusRegister* tag = AddTag("N", 18);
  tag->mSpace = kCoils;
  tag->SetValue(5);
  EXPECT_FALSE(device->Space().ReadBit(0, 0, kCoils));
  EXPECT_EQ(tag->ReadTagFromSpace().ToInt64(), 0);
}

// With RegsMerge set, an input-register tag reads what was written to the holding register at the
// same address.
TEST_F(Tag, MergedInputRegistersSeeHoldingWrites) {
  device->Space().RegsMerge = true;
  TModbusRegister* tag = AddTag("I", 18, 10);
  tag->mSpace = kInputRegs;
  device->Space().WriteWord(10, kHoldingRegs, 2, 77);
  EXPECT_EQ(tag->ReadTagFromSpace().ToInt64(), 77);
}

// Hex mode puts the register bytes before the value, since 258 = 0x0102. A Float holds 0.1 as
// 0.100000001490116 but displays 0.1. Under OPC work, the text for quality 0xC0 follows in
// parentheses.
TEST_F(Tag, DisplayValue) {
  TModbusRegister* w = AddTag("W", 18, 0);
  w->SetValue(258);
  w->DisplayMode = kDisplayHex;
  EXPECT_EQ(w->DisplayValue(), "01 02 (258)");
  TModbusRegister* d = AddTag("D", 5, 10);
  d->SetValue(0.1);
  EXPECT_EQ(d->DisplayValue(), "0.1");
  TModbusRegister* f = AddTag("F", 4, 20);
  f->SetValue(0.1);
  EXPECT_EQ(f->DisplayValue(), "0.1");
  EXPECT_EQ(f->GetValue().ToString(), "0.100000001490116");
  f->WorkType = kWorkOPC;
  f->OPCQuality = 0xC0;
  EXPECT_EQ(f->DisplayValue(), "0.1 (Good limit ok)");
}

// With 5 registers asked for, only String uses the count, which also shows in its name. Bool takes
// no register, the 32-bit types take two, and DateTime, Double and Int64 take four.
TEST_F(Tag, TypeTexts) {
  struct {
    uint16_t type;
    const char* name;
    const char* script;
    uint32_t regs;
  } rows[] = {{18, "Word", "Word", 1},       {4, "Float", "Single", 2},
              {2, "ShortInt", "Integer", 1}, {3, "Integer", "Integer", 2},
              {19, "DWord", "Cardinal", 2},  {20, "Int64", "Longint", 4},
              {11, "Bool", "Boolean", 0},    {7, "DateTime", "TDateTime", 4},
              {5, "Double", "Double", 4},    {256, "String (5)", "String", 5}};
  for (const auto& r : rows) {
    TModbusRegister tag;
    tag.SetType(r.type);
    tag.SetRegsCount(5);
    EXPECT_EQ(tag.TypeName(), r.name);
    EXPECT_STREQ(tag.ScriptTypeName(), r.script);
    EXPECT_EQ(tag.RegisterCount(), r.regs) << r.name;
  }
}

// SetRegsCount clamps to kMaxStringRegs. At address 65535, a 200000-character value reads back as
// 2 × 65535 = 131070 characters, whatever count was asked for.
TEST_F(Tag, StringRegisterCountIsBoundedToTheStore) {
  TModbusRegister* tag = AddTag("S", 256, 65535);
  tag->SetRegsCount(1000000);
  EXPECT_EQ(tag->RegsCount(), TModbusRegister::kMaxStringRegs);
  tag->SetValue(std::string(200000, 'z'));  // stays inside the reserve (ASan watches)
  EXPECT_EQ(tag->ReadTagFromSpace().RawText().size(), 2u * 65535);
}

// TakeError is true only for the first error after a reset. A second SetError is not reported
// until ResetError clears the text and rearms the report.
TEST_F(Tag, ErrorIsReportedOnceUntilReset) {
  TModbusRegister* tag = AddTag("E");
  EXPECT_FALSE(tag->TakeError());
  tag->SetError("Переполнение");
  EXPECT_TRUE(tag->TakeError());
  EXPECT_FALSE(tag->TakeError());
  tag->SetError("again");
  EXPECT_FALSE(tag->TakeError());
  tag->ResetError();
  EXPECT_EQ(tag->ErrorText(), "");
  tag->SetError("third");
  EXPECT_TRUE(tag->TakeError());
}

// Clone names the copy with a _1 suffix and copies settings, script text and bindings, but not the
// value, DefValue or ConstGroupName. Both Src and the copy are then script users of Used, until
// their variables are cleared.
TEST_F(Tag, CloneCopiesSettingsAndBindingsButNotValue) {
  TModbusRegister* used = AddTag("Used");
  TModbusRegister* src = AddTag("Src", 5, 40);
  src->WorkType = kWorkScript;
  src->IncDec = 2.5;
  src->Sin.Period = 1000;
  src->Pila.pType = kSawRampDown;
  src->ConstGroupName = "Consts";
  src->SetValue(7.5);
  src->DefValue = 3;
  src->Script().ExecuteText = {"begin", "  t := 1;", "end;"};
  src->Script().BindVariable(used, "t");

  TModbusRegister* copy = device->AddTag(src->Clone(device, nullptr));
  EXPECT_EQ(copy->Name(), "Src_1");
  EXPECT_EQ(copy->Addr, 40);
  EXPECT_EQ(copy->vType(), 5);
  EXPECT_EQ(copy->ValueText(), "0");
  EXPECT_EQ(copy->DefValue.ToInt64(), 0);
  EXPECT_EQ(copy->ConstGroupName, "");
  EXPECT_EQ(copy->IncDec.ToDouble(), 2.5);
  EXPECT_EQ(copy->Sin.Period, 1000u);
  EXPECT_EQ(copy->Pila.pType, kSawRampDown);
  EXPECT_EQ(copy->Script().ExecuteText, src->Script().ExecuteText);
  EXPECT_EQ(copy->Script().VariableNames(), std::vector<std::string>{"t"});
  EXPECT_TRUE(used->ScriptUsers().Contains(src));
  EXPECT_TRUE(used->ScriptUsers().Contains(copy));
  src->Script().ClearVariables();
  copy->Script().ClearVariables();
  EXPECT_EQ(used->ScriptUsers().Count(), 0);
}

}  // namespace
}  // namespace velkor
