// The floppy study window's handlers against a scripted controller: what each
// command sends to the controller (the value rules of the window's controls,
// positioning only on a new cylinder), how each outcome is judged and shown,
// the blank sector, the buffer files and the missing memory block.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chips/Fdc765.h"
#include "common/ScratchDir.h"
#include "QtAppEnvironment.h"
#include "controls/HexEditor.h"
#include "controls/HexEdits.h"
#include "fdc/DircDrv32.h"
#include "host/MachineHost.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/TApplication.h"
#include "platform/vcl/TButton.h"
#include "platform/vcl/TCheckBox.h"
#include "platform/vcl/TPanel.h"
#include "platform/vcl/TPopupMenu.h"
#include "platform/vcl/TRadioGroup.h"
#include "platform/vcl/TSpinEdit.h"
#include "windows/MainDemo4.h"

namespace {

using namespace quorvik::fdc765;

// A controller that takes every byte at once, answers from a script and
// records each complete command with the data rate it was given under. Reads
// put bytes chosen by the test where DMA channel 2 points; writes take them
// from there.
class ScriptedController : public hw::Host {
 public:
  struct Command {
    std::vector<uint8_t> bytes;
    uint8_t rate = 0;
    uint8_t op() const { return uint8_t(bytes[0] & kCommandMask); }
  };

  std::vector<uint8_t> ram = std::vector<uint8_t>(1u << 20, 0);
  std::vector<Command> commands;
  // Result bytes ST0, ST1, ST2, C, H, R, N of the next transfers; when empty a
  // transfer succeeds and echoes its sector address.
  std::deque<std::array<uint8_t, 7>> results;
  // Byte i of the n-th read (counted from 0) of this controller.
  std::function<uint8_t(int read, size_t i)> surface = [](int, size_t i) {
    return uint8_t(i * 7 + 3);
  };
  std::vector<std::vector<uint8_t>> written;
  uint32_t portWrites = 0;
  int reads = 0;

  std::vector<Command> ofKind(uint8_t op) const {
    std::vector<Command> out;
    for (const auto& c : commands)
      if (c.op() == op) out.push_back(c);
    return out;
  }

  uint8_t portIn(uint16_t port) override {
    if (port == 0x3F4) return kMsrRqm;
    if (port == 0x3F5) {
      if (answers_.empty()) return 0x00;
      uint8_t v = answers_.front();
      answers_.pop_front();
      return v;
    }
    return 0xFF;
  }

  void portOut(uint16_t port, uint8_t value) override {
    ++portWrites;
    switch (port) {
      case 0x3F2:
        if (!(value & kDorRunning)) {
          pending_.clear();
          answers_.clear();
        }
        break;
      case 0x3F7:
        rate_ = value;
        break;
      case 0x0C:
        flip_ = false;
        break;
      case 0x04:
        address_ = flip_ ? uint16_t((address_ & 0x00FF) | value << 8)
                         : uint16_t((address_ & 0xFF00) | value);
        flip_ = !flip_;
        break;
      case 0x05:
        count_ =
            flip_ ? uint16_t((count_ & 0x00FF) | value << 8) : uint16_t((count_ & 0xFF00) | value);
        flip_ = !flip_;
        break;
      case 0x81:
        page_ = value;
        break;
      case 0x3F5:
        data(value);
        break;
      default:
        break;
    }
  }

  uint8_t* linear(uint32_t address, uint32_t length) override {
    return uint64_t(address) + length <= ram.size() ? ram.data() + address : nullptr;
  }
  uint8_t readSel40(uint16_t offset) override { return offset == 0x3E ? 0x80 : 0x00; }
  void writeSel40(uint16_t, uint8_t) override {}
  uint32_t tickCount() override { return tick_++; }
  int32_t loadLibrary16(const char*) override { return 0; }
  void freeLibrary16(int32_t) override {}
  uint32_t getProcAddress16(int32_t, const char*) override { return 0; }
  uint32_t thunk(uint32_t, std::span<const uint16_t>) override { return 0; }

 private:
  static size_t lengthOf(uint8_t op) {
    switch (op) {
      case kSpecify:
        return 3;
      case kSenseDrive:
        return 2;
      case kRecalibrate:
        return 2;
      case kSenseInterrupt:
        return 1;
      case kSeek:
        return 3;
      case kFormat:
        return 6;
      case kReadTrack:
      case kWriteData:
      case kReadData:
        return 9;
      default:
        return 1;
    }
  }

  void data(uint8_t value) {
    pending_.push_back(value);
    if (pending_.size() < lengthOf(uint8_t(pending_[0] & kCommandMask))) return;
    Command c{pending_, rate_};
    pending_.clear();
    commands.push_back(c);
    const auto& b = c.bytes;
    uint32_t dma = uint32_t(page_) << 16 | address_;
    uint32_t length = uint32_t(count_) + 1;
    switch (c.op()) {
      case kRecalibrate:
        pcn_ = 0;
        answers_.clear();
        break;
      case kSeek:
        pcn_ = b[2];
        break;
      case kSenseInterrupt:
        answers_.push_back(uint8_t(kSE | (unit_ & kDriveMask)));
        answers_.push_back(pcn_);
        break;
      case kSenseDrive:
        answers_.push_back(uint8_t(kRY | (b[1] & (kHeadSelect | kDriveMask))));
        break;
      case kReadTrack:
      case kReadData:
      case kWriteData: {
        if (c.op() == kWriteData) {
          written.emplace_back(ram.begin() + dma, ram.begin() + dma + length);
        } else {
          for (uint32_t i = 0; i < length; ++i) ram[dma + i] = surface(reads, i);
          ++reads;
        }
        std::array<uint8_t, 7> r{uint8_t(b[1] & (kHeadSelect | kDriveMask)), 0, 0, b[2], b[3], b[4], b[5]};
        if (!results.empty()) {
          r = results.front();
          results.pop_front();
        }
        for (uint8_t v : r) answers_.push_back(v);
        break;
      }
      default:
        break;
    }
    if (c.op() == kRecalibrate || c.op() == kSeek) unit_ = b[1] & kDriveMask;
  }

  std::vector<uint8_t> pending_;
  std::deque<uint8_t> answers_;
  uint8_t rate_ = 0, page_ = 0, pcn_ = 0, unit_ = 0;
  uint16_t address_ = 0, count_ = 0;
  bool flip_ = false;
  uint32_t tick_ = 0;
};

constexpr uint32_t kBlock = 0x20001234;  // segment 0x2000, selector 0x1234

class DiskDirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainDemo4::SectorBuffer.fill(0);
    MainDemo4::LastCylinder = 0;
    DircDrv32::FdcResult = {};
    ASSERT_TRUE(DircDrv32::SetupDmaBuffer(kBlock));
    MainDemo4::DiskDosBlock = kBlock;
    form = std::make_unique<TDiskDirect>();
  }
  void TearDown() override {
    form.reset();
    DircDrv32::DmaBuffer = nullptr;
    DircDrv32::DmaOffset = DircDrv32::DmaPage = 0;
    MainDemo4::DiskDosBlock = 0;
  }

  std::vector<uint8_t> Document() const {
    std::vector<uint8_t> out;
    for (int i = 0; i < form->HexEditor1->DataSize(); ++i)
      out.push_back(form->HexEditor1->GetMemory(i));
    return out;
  }
  std::vector<uint8_t> Fields() const {
    std::vector<uint8_t> out;
    for (THexEdit* e : {form->HexEdit1, form->HexEdit2, form->HexEdit3, form->HexEdit4,
                        form->HexEdit8, form->HexEdit5, form->HexEdit6, form->HexEdit7})
      out.push_back(uint8_t(e->Value()));
    return out;
  }
  void Select(const std::string& track, const std::string& sector, int head = 0, int size = 2) {
    form->SpinEdit1->SetText(track);
    form->SpinEdit2->SetText(sector);
    form->RadioGroup3->SetItemIndex(head);
    form->RadioGroup1->SetItemIndex(size);
  }
  std::string PanelText() const { return form->Panel1->Caption(); }
  TColor PanelColor() const { return form->Panel1->Color(); }

  static void WriteFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  static std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  ScriptedController fdc;
  hw::ScopedHost host{&fdc};
  DialogScript script;
  std::unique_ptr<TDiskDirect> form;
  quorvik::testsupport::ScratchDir scratch{"maindemo4"};
  std::filesystem::path dir = scratch.path();
};

// --- What the controls give the controller -----------------------------------

TEST_F(DiskDirectTest, TrackAndSectorTextsAreReadAsTyped) {
  struct Case {
    const char* track;
    const char* sector;
    uint8_t cylinder;
    uint8_t sectorByte;
  };
  const Case cases[] = {
      {"99", "1", 82, 1},   {"-5", "2", 82, 2},    {"", "", 0, 18},  {"x", "zz", 0, 18},
      {"82", "50", 82, 50}, {"83", "-1", 82, 255}, {"7", "9", 7, 9}, {" 3", "0", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("track '") + c.track + "' sector '" + c.sector + "'");
    fdc.commands.clear();
    MainDemo4::LastCylinder = 200;  // never a cylinder the window can ask for
    Select(c.track, c.sector);
    form->Button1->Click();
    auto seeks = fdc.ofKind(kSeek);
    auto reads = fdc.ofKind(kReadData);
    ASSERT_EQ(seeks.size(), 1u);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(seeks[0].bytes[2], c.cylinder);
    EXPECT_EQ(reads[0].bytes[2], c.cylinder);
    EXPECT_EQ(reads[0].bytes[4], c.sectorByte);
    EXPECT_EQ(MainDemo4::LastCylinder, c.cylinder);
  }
}

TEST_F(DiskDirectTest, OptionGroupsGoToTheControllerUnchanged) {
  struct Case {
    int drive, density, modulation, size, head;
    bool headAsUp0;
    uint8_t command, driveByte, headByte, rate;
  };
  const Case cases[] = {
      {0, 0, 1, 2, 0, false, kMF | kReadData, 0, 0, 0},
      {1, 1, 0, 0, 1, false, kReadData, kHeadSelect | 1, 1, 1},
      {0, 2, 1, 3, 1, true, kMF | kReadData, kHeadSelect | 0, 0, 2},
      {1, 0, 0, 1, 0, true, kReadData, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("drive " + std::to_string(c.drive) + " head " + std::to_string(c.head));
    fdc.commands.clear();
    form->RadioGroup2->SetItemIndex(c.drive);
    form->RadioGroup4->SetItemIndex(c.density);
    form->RadioGroup5->SetItemIndex(c.modulation);
    form->RadioGroup1->SetItemIndex(c.size);
    form->RadioGroup3->SetItemIndex(c.head);
    form->CheckBox1->SetChecked(c.headAsUp0);
    form->SpinEdit1->SetText("4");
    MainDemo4::LastCylinder = 0;
    form->Button1->Click();
    auto seeks = fdc.ofKind(kSeek);
    auto reads = fdc.ofKind(kReadData);
    ASSERT_EQ(seeks.size(), 1u);
    ASSERT_EQ(reads.size(), 1u);
    // Positioning takes the chosen head; the modulation has no part in it.
    EXPECT_EQ(seeks[0].bytes[1], uint8_t(c.head * 4 | c.drive));
    EXPECT_EQ(reads[0].bytes[0] & ~kSK, c.command);
    EXPECT_EQ(reads[0].bytes[1], c.driveByte);
    EXPECT_EQ(reads[0].bytes[3], c.headByte);
    EXPECT_EQ(reads[0].bytes[5], uint8_t(c.size));
    EXPECT_EQ(reads[0].rate, c.rate);
  }
}

TEST_F(DiskDirectTest, HeadIsPositionedOnlyWhenTheCylinderChanges) {
  // After start the head counts as being on cylinder 0: no positioning there.
  Select("0", "1");
  form->Button1->Click();
  EXPECT_TRUE(fdc.ofKind(kSeek).empty());

  Select("5", "1");
  form->Button1->Click();
  form->Button1->Click();
  ASSERT_EQ(fdc.ofKind(kSeek).size(), 1u);
  EXPECT_EQ(fdc.ofKind(kReadData).size(), 3u);
  // The positioning came before the first read on cylinder 5.
  auto seek = std::find_if(fdc.commands.begin(), fdc.commands.end(),
                           [](const auto& c) { return c.op() == kSeek; });
  EXPECT_EQ(
      std::count_if(fdc.commands.begin(), seek, [](const auto& c) { return c.op() == kReadData; }),
      1);

  // A reset puts the track text and the head's cylinder back to 0.
  form->Button3->Click();
  EXPECT_EQ(form->SpinEdit1->Text(), "0");
  EXPECT_EQ(MainDemo4::LastCylinder, 0);
  fdc.commands.clear();
  form->Button1->Click();
  EXPECT_TRUE(fdc.ofKind(kSeek).empty());
  EXPECT_EQ(fdc.ofKind(kReadData).size(), 1u);

  // The positioning button always positions.
  form->Button5->Click();
  form->Button5->Click();
  EXPECT_EQ(fdc.ofKind(kSeek).size(), 2u);
}

TEST_F(DiskDirectTest, ResetShowsItsWordInTheFirstFieldOnly) {
  Select("5", "1");
  fdc.results.push_back({0x00, 0x20, 0x00, 5, 0, 1, 2});
  form->Button1->Click();
  auto before = Fields();
  form->Button3->Click();
  auto after = Fields();
  EXPECT_EQ(form->HexEdit1->Value(), 0x0020);  // cylinder 0 after the recalibration, ST0 0x20
  EXPECT_TRUE(std::equal(before.begin() + 1, before.end(), after.begin() + 1));
  EXPECT_EQ(PanelText(), "The operation has passed successfully");
  // The reset runs on the drive chosen in the window.
  form->RadioGroup2->SetItemIndex(1);
  fdc.commands.clear();
  form->Button3->Click();
  auto recal = fdc.ofKind(kRecalibrate);
  ASSERT_FALSE(recal.empty());
  EXPECT_EQ(recal[0].bytes[1], 1);
}

// --- Verdicts -------------------------------------------------------------

TEST_F(DiskDirectTest, SectorReadVerdictFollowsStatusRegister1) {
  struct Case {
    std::array<uint8_t, 3> st;
    TColor color;
    const char* text;
    bool shown;
  };
  const Case cases[] = {
      {{kIcNormal, 0, 0}, clGreen, "The operation has passed successfully", true},
      {{kIcAbnormal, kDE, kDD}, clGreen, "The operation has passed successfully", true},
      {{kIcAbnormal, kEN, 0}, clPurple, "Error completion of operation", false},
      {{kIcAbnormal, kND, 0}, clPurple, "Error completion of operation", false},
      {{kIcAbnormal, kMA, kMD}, clPurple, "Error completion of operation", false},
      {{kIcAbnormal, kDE | kND, 0}, clPurple, "Error completion of operation", false},
      {{kIcAbnormal, kNW, 0}, clPurple, "Error completion of operation", false},
      {{0xFF, 0xFF, 0xFF}, clRed, "The diskette in the drive is not present", false},
      {{0xFF, 0xFF, 0x00}, clPurple, "Error completion of operation", false},
  };
  Select("0", "3", 0, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE("ST1 " + std::to_string(c.st[1]));
    form->NewEditClick(nullptr);  // something in the editor to be replaced
    fdc.results.push_back({c.st[0], c.st[1], c.st[2], 0, 0, 3, 1});
    form->Button1->Click();
    EXPECT_EQ(PanelColor(), c.color);
    EXPECT_EQ(PanelText(), c.text);
    EXPECT_EQ(form->HexEdit2->Value(), c.st[1]);
    auto doc = Document();
    if (c.shown) {
      ASSERT_EQ(doc.size(), 256u);
      std::vector<uint8_t> expect(MainDemo4::SectorBuffer.begin(),
                                  MainDemo4::SectorBuffer.begin() + 256);
      EXPECT_EQ(doc, expect);
      EXPECT_EQ(doc[10], fdc.surface(0, 10));
    } else {
      EXPECT_TRUE(doc.empty());
    }
  }
}

TEST_F(DiskDirectTest, ResultFieldsShowEveryStatusByteInLabelOrder) {
  fdc.results.push_back({0x41, 0x20, 0x22, 0x07, 0x01, 0x0C, 0x02});
  Select("0", "12");
  form->Button1->Click();
  // ST0 ST1 ST2 ST3 under "T, H, S, Size": C, H, R, N. ST3 came from SENSE DRIVE.
  EXPECT_EQ(Fields(), (std::vector<uint8_t>{0x41, 0x20, 0x22, 0x20, 0x07, 0x01, 0x0C, 0x02}));
  EXPECT_EQ(form->HexEdit8->Left(), 512);
  EXPECT_EQ(form->HexEdit7->Left(), 608);
}

// --- Write of a sector ----------------------------------------------------

TEST_F(DiskDirectTest, WriteAsksFirstAndCancelChangesNothing) {
  Select("12", "7", 1, 2);
  form->NewEditClick(nullptr);
  auto panel = PanelText();
  script.AnswerMessage(IDCANCEL);
  form->Button4->Click();
  ASSERT_EQ(script.messages.size(), 1u);
  EXPECT_EQ(script.messages[0].text,
            "The information on a sector7, track 12, head 1 can be changed. To continue?");
  EXPECT_EQ(script.messages[0].caption, "ATTENTION DANGER !!!! ATTENTION DANGER !!!!");
  EXPECT_EQ(script.messages[0].flags, MB_OKCANCEL | MB_ICONEXCLAMATION);
  EXPECT_EQ(fdc.portWrites, 0u);  // not even the head moved
  EXPECT_EQ(MainDemo4::LastCylinder, 0);
  EXPECT_EQ(PanelText(), panel);
}

TEST_F(DiskDirectTest, WriteSendsTheDocumentAndShowsWhatWasWritten) {
  Select("3", "5", 0, 0);
  form->NewEditClick(nullptr);
  // The editor's document as the user left it: a 128-byte sector.
  std::vector<uint8_t> bytes(128);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0xA0 + i);
  form->HexEditor1->NewFile("typed");
  form->HexEditor1->InsertBuffer(bytes.data(), int(bytes.size()), 0);
  script.AnswerMessage(IDOK);
  form->Button4->Click();
  ASSERT_EQ(fdc.ofKind(kSeek).size(), 1u);
  auto writes = fdc.ofKind(kWriteData);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].bytes[2], 3);
  EXPECT_EQ(writes[0].bytes[4], 5);
  EXPECT_EQ(writes[0].bytes[5], 0);
  ASSERT_EQ(fdc.written.size(), 1u);
  EXPECT_EQ(fdc.written[0], bytes);
  EXPECT_EQ(Document(), bytes);
  EXPECT_EQ(form->HexEditor1->FileName(), "aa");  // shown afresh from the buffer
  EXPECT_EQ(PanelColor(), clGreen);
  EXPECT_EQ(MainDemo4::LastCylinder, 3);
}

TEST_F(DiskDirectTest, FailedWriteKeepsTheDocument) {
  form->RadioGroup1->SetItemIndex(0);
  form->NewEditClick(nullptr);
  auto doc = Document();
  fdc.results.push_back({kIcAbnormal, kNW, 0, 0, 0, 1, 0});  // write protected
  script.AnswerMessage(IDOK);
  form->Button4->Click();
  EXPECT_EQ(PanelColor(), clPurple);
  EXPECT_EQ(PanelText(), "Error completion of operation");
  EXPECT_EQ(Document(), doc);
  fdc.results.push_back({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  script.AnswerMessage(IDOK);
  form->Button4->Click();
  EXPECT_EQ(PanelColor(), clRed);
  EXPECT_EQ(PanelText(), "The diskette in the drive is not present");
}

TEST_F(DiskDirectTest, DocumentShorterThanTheSectorWritesNothing) {
  form->RadioGroup1->SetItemIndex(2);
  form->NewEditClick(nullptr);  // 512 bytes
  form->RadioGroup1->SetItemIndex(3);
  std::fill(MainDemo4::SectorBuffer.begin(), MainDemo4::SectorBuffer.end(), uint8_t(0x5A));
  auto buffer = MainDemo4::SectorBuffer;
  auto panel = PanelText();
  int errors = Application->ExceptionsShown();
  script.AnswerMessage(IDOK);
  form->Button4->Click();
  EXPECT_EQ(Application->ExceptionsShown(), errors + 1);
  ASSERT_EQ(script.messages.size(), 2u);
  EXPECT_EQ(script.messages[1].text, "Invalid GetMemory index");
  EXPECT_EQ(script.messages[1].flags, MB_OK | MB_ICONSTOP);
  EXPECT_TRUE(fdc.ofKind(kWriteData).empty());
  EXPECT_TRUE(fdc.written.empty());
  EXPECT_EQ(MainDemo4::SectorBuffer, buffer);
  EXPECT_EQ(PanelText(), panel);
}

// --- Reading of the track -------------------------------------------------

TEST_F(DiskDirectTest, TrackReadAlwaysShows13312BytesOfTheSecondRead) {
  fdc.surface = [](int read, size_t i) { return uint8_t(read * 0x40 + (i % 61)); };
  for (int size = 0; size < 4; ++size) {
    for (bool gpl : {false, true}) {
      SCOPED_TRACE("size " + std::to_string(size) + (gpl ? " with GPL" : ""));
      fdc.commands.clear();
      fdc.reads = 0;
      form->RadioGroup1->SetItemIndex(size);
      form->CheckBox2->SetChecked(gpl);
      fdc.results.push_back({kIcAbnormal, kND, 0, 1, 0, 1, 2});
      fdc.results.push_back({kIcAbnormal, 0, 0, 2, 0, 9, 3});
      form->Button6->Click();
      auto reads = fdc.ofKind(kReadTrack);
      ASSERT_EQ(reads.size(), 2u);
      EXPECT_EQ(reads[1].bytes[5], gpl ? 6 : size);
      auto doc = Document();
      ASSERT_EQ(doc.size(), 13312u);
      EXPECT_EQ(doc[0], fdc.surface(1, 0));
      EXPECT_EQ(doc[13311], fdc.surface(1, 13311));
      EXPECT_EQ(form->HexEdit2->Value(), 0x00);
      EXPECT_EQ(form->HexEdit6->Value(), 9);
      EXPECT_EQ(PanelColor(), clBlack);
      EXPECT_EQ(PanelText(), "The outcome is not certain");
    }
  }
}

TEST_F(DiskDirectTest, TrackReadFailsOnlyWithoutAResult) {
  form->NewEditClick(nullptr);
  fdc.results.push_back({kIcAbnormal, kMA, 0, 0, 0, 0, 0});
  fdc.results.push_back({kIcNormal, 0xFF, 0, 0, 0, 0, 0});
  form->Button6->Click();
  EXPECT_EQ(PanelColor(), clPurple);
  EXPECT_EQ(PanelText(), "Error completion of operation");
  EXPECT_TRUE(Document().empty());
  fdc.results.push_back({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  fdc.results.push_back({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  form->Button6->Click();
  EXPECT_EQ(PanelColor(), clRed);
  EXPECT_EQ(PanelText(), "The diskette in the drive is not present");
}

TEST_F(DiskDirectTest, TrackReadPositionsOnANewCylinder) {
  Select("40", "1");
  form->Button6->Click();
  ASSERT_EQ(fdc.ofKind(kSeek).size(), 1u);
  EXPECT_EQ(fdc.commands.front().op(), kRecalibrate);
  EXPECT_EQ(MainDemo4::LastCylinder, 40);
  form->Button6->Click();
  EXPECT_EQ(fdc.ofKind(kSeek).size(), 1u);
  EXPECT_EQ(fdc.ofKind(kReadTrack).size(), 4u);
}

// --- To make a new sector -------------------------------------------------

TEST_F(DiskDirectTest, NewSectorZeroes513BytesAndKeepsTheRest) {
  form->RadioGroup1->SetItemIndex(3);
  form->Button1->Click();  // a 1024-byte read fills the buffer
  std::vector<uint8_t> read(MainDemo4::SectorBuffer.begin(),
                            MainDemo4::SectorBuffer.begin() + 1024);
  fdc.commands.clear();
  MainDemo4::LastCylinder = 9;
  auto fields = Fields();

  form->NewEditClick(nullptr);
  auto doc = Document();
  ASSERT_EQ(doc.size(), 1024u);
  EXPECT_TRUE(std::all_of(doc.begin(), doc.begin() + 513, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(doc.begin() + 513, doc.end(), read.begin() + 513));
  EXPECT_EQ(PanelColor(), clMaroon);
  EXPECT_EQ(PanelText(), "The new sector is ready for editing");
  EXPECT_EQ(Fields(), fields);
  EXPECT_EQ(MainDemo4::LastCylinder, 9);
  EXPECT_TRUE(fdc.commands.empty());

  const int lengths[] = {128, 256, 512};
  for (int size = 0; size < 3; ++size) {
    form->RadioGroup1->SetItemIndex(size);
    form->N3->Click();
    doc = Document();
    EXPECT_EQ(doc.size(), size_t(lengths[size]));
    EXPECT_TRUE(std::all_of(doc.begin(), doc.end(), [](uint8_t b) { return b == 0; }));
  }
}

// --- Buffer files -----------------------------------------------------------

TEST_F(DiskDirectTest, WriteBufferToFileSavesTheDocumentAndKeepsTheName) {
  form->Button1->Click();
  auto doc = Document();
  auto name = (dir / "sector.BIN").string();
  script.AnswerFile(name);
  form->N1->Click();
  EXPECT_EQ(ReadFile(name), doc);
  EXPECT_TRUE(script.messages.empty());
  ASSERT_EQ(script.files.size(), 1u);
  EXPECT_TRUE(script.files[0].save);
  EXPECT_EQ(script.files[0].filter, "*.BIN|*.BIN");
  EXPECT_EQ(script.files[0].defaultExt, "*.BIN");
  // Cancelling the next time does nothing, and the dialog offers the last name.
  script.AnswerFile(std::nullopt);
  form->N1->Click();
  ASSERT_EQ(script.files.size(), 2u);
  EXPECT_EQ(script.files[1].initialName, name);
  EXPECT_TRUE(script.messages.empty());
}

TEST_F(DiskDirectTest, SaveToAPlaceThatCannotBeWrittenIsReported) {
  form->Button1->Click();
  auto fields = Fields();
  auto panel = PanelText();
  WriteFile(dir / "plain", {1, 2, 3});
  // Under a regular file and in a folder that does not exist: root cannot write either.
  for (auto target : {dir / "plain" / "x.BIN", dir / "missing" / "x.BIN"}) {
    script.messages.clear();
    script.AnswerFile(target.string());
    form->N1->Click();
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.messages[0].caption, "ERROR SAVE FILE");
    EXPECT_EQ(script.messages[0].text, "Cannot save file\r\n" + target.string());
    EXPECT_EQ(script.messages[0].flags, MB_OK | MB_ICONSTOP);
  }
  EXPECT_EQ(Fields(), fields);
  EXPECT_EQ(PanelText(), panel);
}

TEST_F(DiskDirectTest, SaveBeforeAnythingWasReadIsAFailedSave) {
  // The editor has never held a document, so it has no working file to copy.
  auto name = (dir / "nothing.BIN").string();
  int errors = Application->ExceptionsShown();
  script.AnswerFile(name);
  form->N1->Click();
  EXPECT_EQ(Application->ExceptionsShown(), errors);
  if (std::filesystem::exists(name)) {
    EXPECT_TRUE(ReadFile(name).empty());
    EXPECT_TRUE(script.messages.empty());
  } else {
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.messages[0].caption, "ERROR SAVE FILE");
    EXPECT_EQ(script.messages[0].text, "Cannot save file\r\n" + name);
  }
}

TEST_F(DiskDirectTest, LoadedShortFileCannotBeWrittenAsALongerSector) {
  std::vector<uint8_t> bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
  auto name = (dir / "short.BIN").string();
  WriteFile(name, bytes);
  script.AnswerFile(name);
  form->N2->Click();
  EXPECT_EQ(Document(), bytes);
  ASSERT_EQ(script.files.size(), 1u);
  EXPECT_FALSE(script.files[0].save);
  EXPECT_EQ(script.files[0].filter, "*.BIN|*.BIN");

  form->RadioGroup1->SetItemIndex(0);
  script.AnswerMessage(IDOK);
  form->Button4->Click();
  ASSERT_EQ(script.messages.size(), 2u);
  EXPECT_EQ(script.messages[1].text, "Invalid GetMemory index");
  EXPECT_TRUE(fdc.written.empty());
  EXPECT_TRUE(fdc.ofKind(kWriteData).empty());
}

TEST_F(DiskDirectTest, LoadOfAMissingFileIsSilent) {
  form->NewEditClick(nullptr);
  script.AnswerFile((dir / "absent.BIN").string());
  form->N2->Click();
  EXPECT_TRUE(script.messages.empty());
  EXPECT_TRUE(Document().empty());
  EXPECT_EQ(PanelText(), "The new sector is ready for editing");
}

// --- Without the memory block ---------------------------------------------

TEST_F(DiskDirectTest, NoMemoryBlockRefusesEveryControllerCommand) {
  MainDemo4::DiskDosBlock = 0;
  form->NewEditClick(nullptr);
  auto doc = Document();
  auto fields = Fields();
  for (TButton* b : {form->Button1, form->Button4, form->Button5, form->Button3, form->Button6}) {
    SCOPED_TRACE(b->Caption());
    script.messages.clear();
    script.AnswerMessage(IDOK);
    b->Click();
    ASSERT_FALSE(script.messages.empty());
    EXPECT_EQ(script.messages.back().text, "Can not create memory block. Fatal error");
    EXPECT_EQ(script.messages.size(), 1u);  // no confirmation asked before it
  }
  EXPECT_EQ(fdc.portWrites, 0u);
  EXPECT_EQ(Document(), doc);
  EXPECT_EQ(Fields(), fields);
  EXPECT_EQ(PanelText(), "The new sector is ready for editing");
}

}  // namespace
