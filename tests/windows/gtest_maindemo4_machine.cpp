// The floppy study window end to end on the emulated PC: the DMA buffer set up
// as the launcher does it, a DOS diskette image in drive A:, and the window's
// handlers driving the emulated controller on the virtual clock.
#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/ScratchDir.h"
#include "QtAppEnvironment.h"
#include "controls/HexEditor.h"
#include "controls/HexEdits.h"
#include "fdc/DircDrv32.h"
#include "fdc/OpenDos32.h"
#include "machine/FloppyDrive.h"
#include "machine/Machine.h"
#include "media/filesystems/DosFileSystem.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackBuilder.h"
#include "media/TrackScan.h"
#include "host/MachineHost.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/TApplication.h"
#include "platform/vcl/TButton.h"
#include "platform/vcl/TCheckBox.h"
#include "platform/vcl/TPanel.h"
#include "platform/vcl/TRadioGroup.h"
#include "platform/vcl/TSpinEdit.h"
#include "windows/MainDemo4.h"

namespace {

namespace fs = std::filesystem;
using quorvik::machine::Machine;
using quorvik::machine::MachineOptions;

bool HaveMtools() { return std::system("mdir --version >/dev/null 2>&1") == 0; }

// mtools reads the diskette as a DOS file system.
bool MtoolsReads(const fs::path& image) {
  std::string cmd = "mdir -i '" + image.string() + "' :: >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class DiskDirectMachineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    form.reset();
    scoped.reset();
    host.reset();
    machine.reset();
    DircDrv32::DmaBuffer = nullptr;
    DircDrv32::DmaOffset = DircDrv32::DmaPage = 0;
    MainDemo4::DiskDosBlock = 0;
  }

  // A formatted, empty 1.44 MB DOS diskette: the one the program starts with.
  void MakeDosImage() { image = quorvik::media::ensureDefaultDiskette(dir); }

  // The machine with the given image in drive A: (none: an empty drive), the
  // transfer buffer as the launcher sets it up, and the window opened as the
  // launcher opens it (a reset first).
  void Start(const fs::path& driveA) {
    MachineOptions options;
    options.drives[0].image = driveA.string();
    machine = std::make_unique<Machine>(options);
    host = std::make_unique<hw::MachineHost>(*machine);
    scoped = std::make_unique<hw::ScopedHost>(host.get());
    uint32_t block = OpenDos32::DosAlloc(0xFFFF);
    ASSERT_NE(block, 0u);
    ASSERT_TRUE(DircDrv32::SetupDmaBuffer(block));
    MainDemo4::DiskDosBlock = block;
    MainDemo4::SectorBuffer.fill(0);
    MainDemo4::LastCylinder = 0;
    DircDrv32::FdcResult = {};
    form = std::make_unique<TDiskDirect>();
    form->Button3Click(nullptr);
  }

  std::vector<uint8_t> Document() const {
    std::vector<uint8_t> out;
    for (int64_t i = 0; i < form->HexEditor1->DataSize(); ++i)
      out.push_back(form->HexEditor1->GetMemory(i));
    return out;
  }
  void Select(const std::string& track, const std::string& sector, int head) {
    form->SpinEdit1->SetText(track);
    form->SpinEdit2->SetText(sector);
    form->RadioGroup3->SetItemIndex(head);
  }

  quorvik::testsupport::ScratchDir scratch{"maindemo4m"};
  fs::path dir = scratch.path(), image;
  std::unique_ptr<Machine> machine;
  std::unique_ptr<hw::MachineHost> host;
  std::unique_ptr<hw::ScopedHost> scoped;
  DialogScript script;
  std::unique_ptr<TDiskDirect> form;
};

TEST_F(DiskDirectMachineTest, OpeningShowsTheResetWord) {
  MakeDosImage();
  Start(image);
  EXPECT_EQ(form->SpinEdit1->Text(), "0");
  // Recalibrated to cylinder 0: seek end on drive A:.
  EXPECT_EQ(form->HexEdit1->Value(), 0x0020);
  for (THexEdit* e : {form->HexEdit2, form->HexEdit3, form->HexEdit4, form->HexEdit5,
                      form->HexEdit6, form->HexEdit7, form->HexEdit8})
    EXPECT_EQ(e->Value(), 0) << e->Name;
}

TEST_F(DiskDirectMachineTest, BootSectorReadEditedAndWrittenBack) {
  MakeDosImage();
  const auto original = ReadFile(image);
  Start(image);
  Select("0", "1", 0);
  form->Button1->Click();
  EXPECT_EQ(form->Panel1->Caption(), "The operation has passed successfully");
  EXPECT_EQ(form->Panel1->Color(), clGreen);
  auto doc = Document();
  ASSERT_EQ(doc.size(), 512u);
  EXPECT_EQ(doc[510], 0x55);
  EXPECT_EQ(doc[511], 0xAA);
  EXPECT_TRUE(std::equal(doc.begin(), doc.end(), original.begin()));
  EXPECT_EQ(form->HexEdit6->Value(), 2);  // R after a one-sector read
  EXPECT_EQ(form->HexEdit7->Value(), 2);

  // The user types a new value over byte 0x30 (in the volume label area).
  form->HexEditor1->SetSelStart(0x30);
  QTest::keyClicks(form->HexEditor1, "5a");
  ASSERT_EQ(form->HexEditor1->GetMemory(0x30), 0x5A);
  ASSERT_TRUE(form->HexEditor1->IsChanged(0x30));

  script.AnswerMessage(IDOK);
  form->Button4->Click();
  EXPECT_EQ(form->Panel1->Caption(), "The operation has passed successfully");
  EXPECT_FALSE(form->HexEditor1->IsChanged(0x30));
  auto after = ReadFile(image);
  ASSERT_EQ(after.size(), original.size());
  EXPECT_EQ(after[0x30], 0x5A);
  after[0x30] = original[0x30];
  EXPECT_TRUE(after == original) << "bytes other than 0x30 changed";

  if (HaveMtools()) {
    EXPECT_TRUE(MtoolsReads(image));
  }
}

TEST_F(DiskDirectMachineTest, WriteOnAnotherCylinderAndHeadLandsAtItsOffset) {
  MakeDosImage();
  const auto original = ReadFile(image);
  Start(image);
  Select("1", "5", 1);
  form->NewEditClick(nullptr);
  form->HexEditor1->SetSelStart(0);
  QTest::keyClicks(form->HexEditor1, "c3");
  script.AnswerMessage(IDOK);
  form->Button4->Click();
  EXPECT_EQ(form->Panel1->Caption(), "The operation has passed successfully");
  EXPECT_EQ(MainDemo4::LastCylinder, 1);
  const size_t offset = ((1 * 2 + 1) * 18 + (5 - 1)) * 512;
  auto after = ReadFile(image);
  ASSERT_EQ(after.size(), original.size());
  EXPECT_EQ(after[offset], 0xC3);
  EXPECT_TRUE(std::all_of(after.begin() + offset + 1, after.begin() + offset + 512,
                          [](uint8_t b) { return b == 0; }));
  // Read back through the window.
  form->Button1->Click();
  auto doc = Document();
  ASSERT_EQ(doc.size(), 512u);
  EXPECT_EQ(doc[0], 0xC3);
  if (HaveMtools()) {
    EXPECT_TRUE(MtoolsReads(image));
  }
}

TEST_F(DiskDirectMachineTest, WrongDensityFails) {
  MakeDosImage();
  Start(image);
  form->NewEditClick(nullptr);
  form->RadioGroup4->SetItemIndex(1);  // DD on a high-density diskette
  form->Button1->Click();
  EXPECT_EQ(form->Panel1->Color(), clPurple);
  EXPECT_EQ(form->Panel1->Caption(), "Error completion of operation");
  EXPECT_NE(form->HexEdit2->Value() & 0xDF, 0);
  EXPECT_EQ(form->HexEditor1->DataSize(), 0);
}

TEST_F(DiskDirectMachineTest, EmptyDriveIsReportedAsNoDiskette) {
  Start({});
  form->Button1->Click();
  EXPECT_EQ(form->Panel1->Color(), clRed);
  EXPECT_EQ(form->Panel1->Caption(), "The diskette in the drive is not present");
  EXPECT_EQ(form->HexEditor1->DataSize(), 0);
  form->Button6->Click();
  EXPECT_EQ(form->Panel1->Color(), clRed);
  EXPECT_EQ(form->Panel1->Caption(), "The diskette in the drive is not present");
}

TEST_F(DiskDirectMachineTest, TrackReadOfADosTrack) {
  MakeDosImage();
  const auto original = ReadFile(image);
  Start(image);
  form->Button6->Click();
  EXPECT_EQ(form->Panel1->Color(), clBlack);
  EXPECT_EQ(form->Panel1->Caption(), "The outcome is not certain");
  auto doc = Document();
  ASSERT_EQ(doc.size(), 13312u);
  // The track's first sector comes first.
  EXPECT_TRUE(std::equal(doc.begin(), doc.begin() + 512, original.begin()));
}

// A diskette built sector by sector: cylinder 0 of a 1.44 MB layout, sector 2
// of head 0 with a bad data CRC, and head 1 recorded with head byte 0 in its
// IDs (as some copy-protected diskettes are).
class DiskDirectSurfaceTest : public DiskDirectMachineTest {
 protected:
  void SetUp() override {
    DiskDirectMachineTest::SetUp();
    Start({});
    const auto* layout = quorvik::media::findLayoutByName("1.44M");
    ASSERT_NE(layout, nullptr);
    std::vector<uint8_t> data(layout->imageBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i / 512 + i % 251);
    sectors = data;
    auto disk = layout->buildDiskette(data);
    auto& t0 = disk.at(0, 0);
    for (const auto& id : quorvik::media::scanTrack(t0))
      if (id.r == 2) t0.bytes[id.data.dataPos + 100] ^= 0xFF;
    auto format = layout->trackFormat(0, 1);
    for (auto& id : format.ids) id.h = 0;
    for (int r = 0; r < layout->sectors; ++r)
      format.data.emplace_back(data.begin() + (18 + r) * 512, data.begin() + (19 + r) * 512);
    disk.at(0, 1) = quorvik::media::buildTrack(format);
    machine->drive(0).insertDiskette(std::move(disk));
  }
  std::vector<uint8_t> sectors;
};

TEST_F(DiskDirectSurfaceTest, DataErrorAloneStillShowsTheSector) {
  Select("0", "2", 0);
  form->Button1->Click();
  EXPECT_EQ(form->HexEdit2->Value(), 0x20);
  EXPECT_EQ(form->Panel1->Color(), clGreen);
  auto doc = Document();
  ASSERT_EQ(doc.size(), 512u);
  EXPECT_EQ(doc[0], sectors[512]);
  EXPECT_NE(doc[100], sectors[612]);
}

TEST_F(DiskDirectSurfaceTest, MissingSectorFails) {
  form->NewEditClick(nullptr);
  Select("0", "30", 0);
  form->Button1->Click();
  EXPECT_NE(form->HexEdit2->Value() & 0xDF, 0);
  EXPECT_EQ(form->Panel1->Color(), clPurple);
  EXPECT_EQ(form->HexEditor1->DataSize(), 0);
}

TEST_F(DiskDirectSurfaceTest, HeadAsUp0ReadsHead1WithHeadByte0) {
  Select("0", "3", 1);
  form->CheckBox1->SetChecked(true);
  form->Button1->Click();
  EXPECT_EQ(form->Panel1->Color(), clGreen);
  auto doc = Document();
  ASSERT_EQ(doc.size(), 512u);
  EXPECT_TRUE(std::equal(doc.begin(), doc.end(), sectors.begin() + (18 + 2) * 512));
  // Asking for head byte 1 on that side finds no such sector.
  form->CheckBox1->SetChecked(false);
  form->Button1->Click();
  EXPECT_EQ(form->Panel1->Color(), clPurple);
}

}  // namespace
