// The driver byte by byte: every port access, its order and the waits between
// them, against a recording port bus that answers from a script.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "RecordingBus.h"
#include "chips/Fdc765.h"
#include "fdc/DircDrv32.h"
#include "platform/hw/Hardware.h"

using namespace DircDrv32;
using fdctest::In;
using fdctest::Out;
using fdctest::PortEvent;
using fdctest::RecordingBus;
using namespace quorvik::fdc765;

namespace {

// A block whose buffer lands at linear 0x24000: offset 0x4000, page 2.
constexpr uint32_t kBlock = 0x2001u << 16 | 0x0107;
constexpr uint32_t kBufferLinear = 0x24000;
// Motor A on, drive A selected, out of reset, the DMA and interrupt gate open.
constexpr uint8_t kDorRunningA = dorMotor(0) | kDorDmaGate | kDorRunning;

class DriverPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    FdcResult = {};
    FdcPcn = 0;
    ASSERT_TRUE(SetupDmaBuffer(kBlock));
    ASSERT_EQ(DmaBuffer, bus.ram.data() + kBufferLinear);
  }
  void TearDown() override { SetupDmaBuffer(0); }

  std::vector<uint8_t> dataWrites() const { return bus.valuesWritten(PortData); }
  int count(uint8_t value) const {
    auto w = dataWrites();
    return int(std::count(w.begin(), w.end(), value));
  }
  // Tick of the n-th byte written to the data register.
  uint32_t tickOfDataWrite(size_t n) const { return bus.writesTo(PortData).at(n).tick; }
  uint32_t tickOfFirstDataRead() const {
    for (auto& e : bus.events)
      if (!e.out && e.port == PortData) return e.tick;
    ADD_FAILURE() << "no data read";
    return 0;
  }
  uint32_t duration() const { return bus.events.back().tick - bus.events.front().tick; }

  // Answers of a transfer's result phase followed by ST3.
  void queueTransferResult(std::vector<uint8_t> seven, uint8_t st3) {
    for (auto b : seven) bus.dataAnswers.push_back(b);
    bus.dataAnswers.push_back(st3);
  }

  RecordingBus bus;
  hw::ScopedHost host{&bus};
  std::vector<uint8_t> sectorBuffer = std::vector<uint8_t>(15360, 0xEE);
};

// The three DOR values of a reset, and its whole command stream, for both drives.
TEST_F(DriverPorts, ResetWritesDorSequenceAndCommandsPerDrive) {
  struct Case {
    uint8_t drive, held, running, idle;
  } cases[] = {{0, dorMotor(0), dorMotor(0) | kDorRunning, kDorRunning},
               {1, dorMotor(1) | 1, dorMotor(1) | kDorRunning | 1, kDorRunning | 1}};
  for (auto c : cases) {
    SCOPED_TRACE(int(c.drive));
    bus.events.clear();
    bus.dataAnswers = {kIcPolling,     0, kIcPolling | 1,         0,    kIcPolling | 2, 0,
                       kIcPolling | 3, 0, uint8_t(kSE | c.drive), 0x00, kRY | kT0 | 1};
    uint16_t r = FdcReset(c.drive);
    EXPECT_EQ(bus.valuesWritten(PortDor), (std::vector<uint8_t>{c.held, c.running, c.idle}));
    EXPECT_EQ(bus.valuesWritten(PortDataRate), std::vector<uint8_t>{0});
    EXPECT_TRUE(bus.events.front() == Out(PortDataRate, 0));
    EXPECT_EQ(dataWrites(),
              (std::vector<uint8_t>{kSenseInterrupt, kSenseInterrupt, kSenseInterrupt,
                                    kSenseInterrupt, kSpecify, 0xDF, 0x02, kRecalibrate, c.drive,
                                    kSenseInterrupt, kSenseDrive, c.drive, kSpecify, 0xDF, 0x02}));
    EXPECT_EQ(r, kSE | c.drive);
    EXPECT_EQ(FdcResult.ST3, kRY | kT0 | 1);
    EXPECT_TRUE(bus.dataAnswers.empty());
  }
}

TEST_F(DriverPorts, ResetReturnsPcnAndSt0AndTouchesOnlySt0AndSt3) {
  FdcResult = {0, 0x11, 0x22, 0, 0x33, 0x44, 0x55, 0x66};
  bus.dataAnswers = {kIcPolling,     0, kIcPolling | 1, 0,    kIcPolling | 2,     0,
                     kIcPolling | 3, 0, kSE | 1,        0x07, kWP | kRY | kT0 | 1};
  EXPECT_EQ(FdcReset(1), 0x07 << 8 | kSE | 1);
  EXPECT_EQ(FdcPcn, 0x07);
  EXPECT_EQ(FdcResult.ST0, kSE | 1);
  EXPECT_EQ(FdcResult.ST3, kWP | kRY | kT0 | 1);
  EXPECT_EQ(FdcResult.ST1, 0x11);
  EXPECT_EQ(FdcResult.ST2, 0x22);
  EXPECT_EQ(FdcResult.C, 0x33);
  EXPECT_EQ(FdcResult.H, 0x44);
  EXPECT_EQ(FdcResult.R, 0x55);
  EXPECT_EQ(FdcResult.N, 0x66);
}

// Equipment check (bit 4 of ST0) repeats the recalibration once, never twice.
TEST_F(DriverPorts, EquipmentCheckRepeatsRecalibrationExactlyOnce) {
  struct Case {
    uint8_t first, second;
    int recalibrations;
  } cases[] = {{kSE, kSE, 1},
               {kIcAbnormal | kSE | kEC, kSE, 2},
               {kIcAbnormal | kSE | kEC, kIcAbnormal | kSE | kEC, 2},
               {kSE | kEC, kIcAbnormal | kSE | kEC, 2}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.first) << " " << int(c.second));
    // Reset.
    bus.events.clear();
    bus.dataAnswers = {kIcPolling,     0,        kIcPolling | 1, 0, kIcPolling | 2, 0,
                       kIcPolling | 3, 0,        c.first,        0, c.second,       0,
                       kRY | kT0,      kRY | kT0};
    FdcReset(0);
    EXPECT_EQ(count(kRecalibrate), c.recalibrations);
    uint8_t last = c.recalibrations == 2 ? c.second : c.first;
    EXPECT_EQ(FdcResult.ST0, last);
    // Seek: recalibration senses, then the seek's own sense and the drive status.
    bus.events.clear();
    bus.dataAnswers = {c.first, 0};
    if (c.recalibrations == 2) bus.dataAnswers.insert(bus.dataAnswers.end(), {c.second, 0});
    bus.dataAnswers.insert(bus.dataAnswers.end(), {kSE, 0x09, kRY});
    EXPECT_EQ(FdcSeek(0, 9, 0), kSE);
    EXPECT_EQ(count(kRecalibrate), c.recalibrations);
    EXPECT_EQ(FdcPcn, 9);
    EXPECT_TRUE(bus.dataAnswers.empty());
  }
}

TEST_F(DriverPorts, RepeatedRecalibrationCostsAnotherHalfSecond) {
  bus.dataAnswers = {kIcPolling, 0,  kIcPolling | 1, 0, kIcPolling | 2, 0, kIcPolling | 3, 0, kSE,
                     0,          kRY};
  FdcReset(0);
  uint32_t once = duration();
  bus.events.clear();
  bus.dataAnswers = {kIcPolling,
                     0,
                     kIcPolling | 1,
                     0,
                     kIcPolling | 2,
                     0,
                     kIcPolling | 3,
                     0,
                     kIcAbnormal | kSE | kEC,
                     0,
                     kSE,
                     0,
                     kRY};
  FdcReset(0);
  EXPECT_GE(duration(), once + 500);
}

// A controller that never sets RQM: bytes are dropped, every status reads 0xFF.
TEST_F(DriverPorts, ControllerNeverReadyGivesFfEverywhere) {
  bus.ready = false;
  EXPECT_EQ(FdcReset(1), 0xFFFF);
  EXPECT_TRUE(bus.writesTo(PortData).empty());
  EXPECT_EQ(FdcResult.ST0, 0xFF);
  EXPECT_EQ(FdcResult.ST3, 0xFF);
  EXPECT_EQ(FdcPcn, 0xFF);
  // Bit 4 of 0xFF repeats the recalibration: the three half-second waits and
  // the 25 ms one all run, the third 500 ms wait only because of the repeat.
  EXPECT_GE(duration(), 1525u);
  // 18 bytes sent and 13 read, each given up after 65,536 polls.
  EXPECT_EQ(bus.statusReads(), 31u * 65536u);

  bus.events.clear();
  EXPECT_EQ(FdcRead(false, true, 1, 2, 3, 1, 2, 1, 0, sectorBuffer), 0xFFFF);
  for (uint8_t b : {FdcResult.ST0, FdcResult.ST1, FdcResult.ST2, FdcResult.ST3, FdcResult.C,
                    FdcResult.H, FdcResult.R, FdcResult.N})
    EXPECT_EQ(b, 0xFF);
  EXPECT_TRUE(bus.writesTo(PortData).empty());
  EXPECT_EQ(bus.lastWriteTo(PortDor)->value, 0);
}

// The handshake counts its status reads in 16 bits and gives up when the count
// wraps: RQM seen on the 65,535th read still counts, on the 65,536th it is
// too late.
TEST_F(DriverPorts, HandshakeGivesUpOnThe65536thStatusRead) {
  struct Case {
    uint32_t readyAt;
    bool taken;
  } cases[] = {{1, true}, {65535, true}, {65536, false}};
  for (auto c : cases) {
    SCOPED_TRACE(c.readyAt);
    bus.events.clear();
    bus.readyAtRead(c.readyAt);
    FdcSendByte(0x4A);
    EXPECT_EQ(bus.writesTo(PortData).size(), c.taken ? 1u : 0u);
    EXPECT_EQ(bus.statusReads(), c.taken ? c.readyAt : 65536u);

    bus.events.clear();
    bus.readyAtRead(c.readyAt);
    bus.dataAnswers = {0x5C};
    EXPECT_EQ(FdcReadByte(), c.taken ? 0x5C : 0xFF);
    EXPECT_EQ(bus.statusReads(), c.taken ? c.readyAt : 65536u);
  }
}

TEST_F(DriverPorts, SeekToCylinderZeroRecalibratesThenSeeks) {
  bus.dataAnswers = {kSE | 1, 0x00, kSE | 1, 0x00, kRY | kT0 | kSt3Head | 1};
  EXPECT_EQ(FdcSeek(1, 0, 1), kSE | 1);
  std::vector<PortEvent> expected = {Out(PortDor, dorMotor(1) | kDorDmaGate | kDorRunning | 1)};
  auto send = [&](uint8_t b) {
    expected.push_back(In(PortMsr, kMsrRqm));
    expected.push_back(Out(PortData, b));
  };
  // Result bytes wait behind RQM, DIO and busy.
  auto read = [&](uint8_t b) {
    expected.push_back(In(PortMsr, kMsrRqm | kMsrDio | kMsrBusy));
    expected.push_back(In(PortData, b));
  };
  send(kRecalibrate), send(0x01), send(kSenseInterrupt), read(kSE | 1), read(0x00);
  send(kSeek), send(kHeadSelect | 1), send(0x00), send(kSenseInterrupt), read(kSE | 1), read(0x00);
  send(kSenseDrive), send(kHeadSelect | 1), read(kRY | kT0 | kSt3Head | 1);
  expected.push_back(Out(PortDor, 0x00));
  EXPECT_EQ(bus.events, expected);
  EXPECT_EQ(FdcResult.ST3, kRY | kT0 | kSt3Head | 1);
  // Recalibration and seek each get their half second.
  EXPECT_GE(tickOfDataWrite(3) - tickOfDataWrite(1), 500u);
  EXPECT_GE(tickOfDataWrite(6) - tickOfDataWrite(5), 500u);
  EXPECT_GE(duration(), 1000u);
}

TEST_F(DriverPorts, SenseDriveStatusSendsHeadAndDrive) {
  struct Case {
    uint8_t drive, head, byte;
  } cases[] = {{0, 0, 0x00}, {1, 0, 0x01}, {0, 1, kHeadSelect}, {1, 1, kHeadSelect | 1}};
  for (auto c : cases) {
    bus.events.clear();
    bus.dataAnswers = {uint8_t(kWP | kRY | c.byte)};
    FdcSenseDrive(c.drive, c.head);
    EXPECT_EQ(dataWrites(), (std::vector<uint8_t>{kSenseDrive, c.byte}));
    EXPECT_EQ(FdcResult.ST3, kWP | kRY | c.byte);
  }
}

// One READ DATA, every port access in order, with the handshake polls.
TEST_F(DriverPorts, SectorReadFullPortSequence) {
  bus.arm(9);
  queueTransferResult({kIcNormal | kSt0Head, 0, 0, 0x05, 0x01, 0x04, 0x02}, kRY | kSt3Head);
  EXPECT_EQ(FdcRead(false, true, 0, 5, 3, 1, 2, 1, 0, sectorBuffer), kSt0Head << 8);

  std::vector<PortEvent> expected = {
      Out(0x3F7, 0x00), Out(0x3F2, kDorRunningA), Out(0x0A, 0x06), Out(0x0C, 0x46),
      Out(0x0B, 0x46),  Out(0x05, 0xFF),          Out(0x05, 0x01), Out(0x04, 0x00),
      Out(0x04, 0x40),  Out(0x81, 0x02),          Out(0x0A, 0x02),
  };
  for (uint8_t b : std::initializer_list<uint8_t>{kMF | kReadData, kHeadSelect, 0x05, 0x01, 0x03,
                                                  0x02, 0x13, 0x1B, 0xFF}) {
    expected.push_back(In(0x3F4, kMsrRqm));
    expected.push_back(Out(0x3F5, b));
  }
  // The wait for the result phase reads the status register until it shows
  // RQM, DIO and busy; the handshake of the first result byte then sees the same value.
  for (uint8_t b : {kIcNormal | kSt0Head, 0, 0, 0x05, 0x01, 0x04, 0x02}) {
    expected.push_back(In(0x3F4, kMsrRqm | kMsrDio | kMsrBusy));
    expected.push_back(In(0x3F5, b));
  }
  for (uint8_t b : std::initializer_list<uint8_t>{kSenseDrive, kHeadSelect}) {
    expected.push_back(In(0x3F4, kMsrRqm));
    expected.push_back(Out(0x3F5, b));
  }
  expected.push_back(In(0x3F4, kMsrRqm | kMsrDio | kMsrBusy));
  expected.push_back(In(0x3F5, kRY | kSt3Head));
  expected.push_back(Out(0x3F2, 0x00));
  EXPECT_EQ(bus.events, expected);

  const TFdcResult want{kIcNormal | kSt0Head, 0, 0, kRY | kSt3Head, 0x05, 0x01, 0x04, 0x02};
  EXPECT_EQ(std::memcmp(&FdcResult, &want, sizeof want), 0);
  // The flag was taken and cleared.
  EXPECT_EQ(bus.flag43E, 0);
  EXPECT_EQ(bus.sel40Writes, 1u);
}

// Every transfer and the seek leave the DOR at 0, and the motor-on value is
// the first DOR write.
TEST_F(DriverPorts, TransfersStartMotorAndLeaveDorAtZero) {
  const uint8_t ids[8] = {0, 0, 1, 2, 0, 0, 2, 2};
  for (uint8_t drive : {0, 1}) {
    SCOPED_TRACE(int(drive));
    uint8_t on = drive ? dorMotor(1) | kDorDmaGate | kDorRunning | 1 : kDorRunningA;
    auto check = [&](const char* what) {
      SCOPED_TRACE(what);
      auto dor = bus.valuesWritten(PortDor);
      ASSERT_EQ(dor.size(), 2u);
      EXPECT_EQ(dor[0], on);
      EXPECT_EQ(dor[1], 0);
      EXPECT_TRUE(bus.events.back() == Out(PortDor, 0));
      bus.events.clear();
    };
    FdcRead(false, true, drive, 0, 1, 0, 2, 1, 0, sectorBuffer);
    check("read");
    FdcRead(true, true, drive, 0, 1, 0, 2, 1, 0, sectorBuffer);
    check("track");
    FdcWrite(true, drive, 0, 1, 0, 2, 1, 0, sectorBuffer);
    check("write");
    FdcFormatTrack(drive, 0, 2, 2, 0x54, 0xF6, 1, 0, ids);
    check("format");
  }
}

// Command byte and data-rate register for each operation, modulation and density.
TEST_F(DriverPorts, CommandByteAndDataRate) {
  struct Case {
    int op;  // 0 read data, 1 read track, 2 write
    uint8_t modulation, density, command;
  } cases[] = {
      {0, 0, 2, kReadData},  {0, 1, 2, kMF | kReadData},  {0, 1, 0, kMF | kReadData},
      {0, 0, 1, kReadData},  {1, 0, 1, kReadTrack},       {1, 1, 0, kMF | kReadTrack},
      {2, 0, 2, kWriteData}, {2, 1, 1, kMF | kWriteData},
  };
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << c.op << " " << int(c.modulation) << " " << int(c.density));
    bus.events.clear();
    if (c.op == 2)
      FdcWrite(true, 0, 0, 1, 0, 2, c.modulation, c.density, sectorBuffer);
    else
      FdcRead(c.op == 1, true, 0, 0, 1, 0, 2, c.modulation, c.density, sectorBuffer);
    EXPECT_EQ(bus.valuesWritten(PortDataRate), std::vector<uint8_t>{c.density});
    EXPECT_EQ(dataWrites().at(0), c.command);
  }
}

TEST_F(DriverPorts, DataLengthByteForReadAndWrite) {
  struct Case {
    bool write;
    uint8_t sizeCode, dtl;
  } cases[] = {{false, 0, 0x80}, {false, 1, 0xFF}, {false, 6, 0xFF},
               {true, 0, 0xFF},  {true, 1, 0xFF},  {true, 3, 0xFF}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << c.write << " " << int(c.sizeCode));
    bus.events.clear();
    if (c.write)
      FdcWrite(true, 0, 0, 1, 0, c.sizeCode, 1, 0, sectorBuffer);
    else
      FdcRead(false, true, 0, 0, 1, 0, c.sizeCode, 1, 0, sectorBuffer);
    auto w = dataWrites();
    ASSERT_GE(w.size(), 9u);
    EXPECT_EQ(w[5], c.sizeCode);
    EXPECT_EQ(w[6], 0x13);
    EXPECT_EQ(w[7], 0x1B);
    EXPECT_EQ(w[8], c.dtl);
  }
}

TEST_F(DriverPorts, HeadBitAndHeadByte) {
  struct Case {
    bool useHead;
    uint8_t drive, head, driveByte, hByte;
  } cases[] = {{false, 0, 1, kHeadSelect, 0},
               {false, 1, 1, kHeadSelect | 1, 0},
               {true, 1, 1, kHeadSelect | 1, 1},
               {true, 0, 0, 0x00, 0},
               {false, 1, 0, 0x01, 0}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << c.useHead << " " << int(c.drive) << " " << int(c.head));
    for (int op = 0; op < 3; ++op) {
      bus.events.clear();
      if (op == 2)
        FdcWrite(c.useHead, c.drive, 7, 9, c.head, 2, 1, 0, sectorBuffer);
      else
        FdcRead(op == 1, c.useHead, c.drive, 7, 9, c.head, 2, 1, 0, sectorBuffer);
      auto w = dataWrites();
      ASSERT_GE(w.size(), 11u);
      EXPECT_EQ(w[1], c.driveByte);
      EXPECT_EQ(w[2], 7);
      EXPECT_EQ(w[3], c.hByte);
      EXPECT_EQ(w[4], 9);
      // The SENSE DRIVE STATUS that follows names the physical head.
      EXPECT_EQ(w[9], kSenseDrive);
      EXPECT_EQ(w[10], c.driveByte);
    }
  }
}

// DMA count and how many bytes reach the caller, for sector and track reads.
TEST_F(DriverPorts, ReadProgramsCountAndCopiesExactlyTheLength) {
  struct Case {
    bool track;
    uint8_t sizeCode;
    uint32_t length;
  } cases[] = {{false, 0, 128},  {false, 2, 512},  {false, 3, 1024}, {false, 6, 8192},
               {true, 2, 13312}, {true, 6, 13312}, {true, 0, 13312}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << c.track << " " << int(c.sizeCode));
    bus.events.clear();
    for (uint32_t i = 0; i < DmaBufferSize + 64; ++i) DmaBuffer[i] = uint8_t(i * 7 + 3);
    std::fill(sectorBuffer.begin(), sectorBuffer.end(), 0xEE);
    FdcRead(c.track, true, 0, 0, 1, 0, c.sizeCode, 1, 0, sectorBuffer);
    uint16_t count = uint16_t(c.length - 1);
    EXPECT_EQ(bus.valuesWritten(PortDmaCount),
              (std::vector<uint8_t>{uint8_t(count), uint8_t(count >> 8)}));
    EXPECT_EQ(bus.valuesWritten(PortDmaMode), std::vector<uint8_t>{DmaModeRead});
    for (uint32_t i = 0; i < c.length; ++i) ASSERT_EQ(sectorBuffer[i], uint8_t(i * 7 + 3)) << i;
    for (size_t i = c.length; i < sectorBuffer.size(); ++i) ASSERT_EQ(sectorBuffer[i], 0xEE) << i;
  }
}

// The bytes reach the caller whatever the status bytes say.
TEST_F(DriverPorts, ReadCopiesEvenOnError) {
  for (uint32_t i = 0; i < 512; ++i) DmaBuffer[i] = uint8_t(i);
  queueTransferResult({kIcAbnormal, kDE, kDD, 0, 0, 1, 2}, kRY);
  EXPECT_EQ(FdcRead(false, true, 0, 0, 1, 0, 2, 1, 0, sectorBuffer), kIcAbnormal << 8 | kDE);
  for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(sectorBuffer[i], uint8_t(i));
}

TEST_F(DriverPorts, WriteStagesBufferBeforeAnyPortAndProgramsDma) {
  for (size_t i = 0; i < sectorBuffer.size(); ++i) sectorBuffer[i] = uint8_t(i ^ 0x5A);
  auto copy = sectorBuffer;
  // Takes a copy of the buffer at the first port access: what was staged by then.
  struct Spy : RecordingBus {
    std::vector<uint8_t> atFirstOut;
    uint8_t* dma = nullptr;
    void portOut(uint16_t port, uint8_t value) override {
      if (atFirstOut.empty()) atFirstOut.assign(dma, dma + 1024);
      RecordingBus::portOut(port, value);
    }
  } spy;
  hw::ScopedHost inner(&spy);
  ASSERT_TRUE(SetupDmaBuffer(kBlock));
  std::fill(DmaBuffer, DmaBuffer + DmaBufferSize, 0x11);
  spy.dma = DmaBuffer;
  FdcWrite(true, 0, 0, 1, 0, 3, 1, 2, sectorBuffer);
  ASSERT_EQ(spy.atFirstOut.size(), 1024u);
  EXPECT_TRUE(std::equal(spy.atFirstOut.begin(), spy.atFirstOut.end(), sectorBuffer.begin()));
  EXPECT_EQ(DmaBuffer[1024], 0x11);
  EXPECT_EQ(sectorBuffer, copy);
  EXPECT_EQ(spy.valuesWritten(PortDmaMode), std::vector<uint8_t>{DmaModeWrite});
  EXPECT_EQ(spy.valuesWritten(PortDmaCount), (std::vector<uint8_t>{0xFF, 0x03}));
  EXPECT_EQ(spy.valuesWritten(PortDmaAddress), (std::vector<uint8_t>{0x00, 0x40}));
  EXPECT_EQ(spy.valuesWritten(PortDmaPage), std::vector<uint8_t>{0x02});
  EXPECT_EQ(spy.valuesWritten(PortDmaMask), (std::vector<uint8_t>{0x06, 0x02}));
}

// Short caller buffers: nothing beyond their end is touched (the sanitizer
// build checks the reads), what fits is transferred, a write pads with zeros.
TEST_F(DriverPorts, ShortBufferTransfersWhatFits) {
  for (uint32_t i = 0; i < DmaBufferSize; ++i) DmaBuffer[i] = uint8_t(i + 1);
  std::vector<uint8_t> small(100, 0xEE);
  FdcRead(false, true, 0, 0, 1, 0, 2, 1, 0, small);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(small[i], uint8_t(i + 1));
  FdcRead(true, true, 0, 0, 1, 0, 2, 1, 0, std::span<uint8_t>());
  // Port traffic does not change with the buffer size.
  EXPECT_EQ(bus.valuesWritten(PortDmaCount), (std::vector<uint8_t>{0xFF, 0x01, 0xFF, 0x33}));

  std::vector<uint8_t> out(300, 0xAB);
  FdcWrite(true, 0, 0, 1, 0, 2, 1, 0, out);
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(DmaBuffer[i], 0xAB);
  for (uint32_t i = 300; i < 512; ++i) ASSERT_EQ(DmaBuffer[i], 0);
  EXPECT_EQ(DmaBuffer[512], uint8_t(513));

  const uint8_t ids[6] = {1, 2, 3, 4, 5, 6};
  FdcFormatTrack(0, 0, 2, 3, 0x54, 0xF6, 1, 0, ids);
  EXPECT_EQ(std::vector<uint8_t>(DmaBuffer, DmaBuffer + 13),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0xAB}));
}

TEST_F(DriverPorts, FormatCommandCountAndTable) {
  struct Case {
    uint8_t sizeCode, sectors, modulation, command, head, driveByte;
  } cases[] = {{2, 18, 1, kMF | kFormat, 0, 0x01},
               {2, 18, 0, kFormat, 1, kHeadSelect | 1},
               {6, 5, 1, kMF | kFormat, 0, 0x01},
               {0, 63, 0, kFormat, 1, kHeadSelect | 1},
               {3, 1, 1, kMF | kFormat, 0, 0x01}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message()
                 << int(c.sizeCode) << " " << int(c.sectors) << " " << int(c.modulation));
    bus.events.clear();
    std::fill(DmaBuffer, DmaBuffer + DmaBufferSize, 0xCC);
    // IDs unrelated to the physical position: cylinder 0x50, head 3, sectors
    // counting down, size codes of their own.
    std::vector<uint8_t> table;
    for (int s = 0; s < c.sectors; ++s)
      table.insert(table.end(), {0x50, 3, uint8_t(200 - s), uint8_t(s % 7)});
    auto copy = table;
    queueTransferResult({uint8_t(c.head << 2 | 1), 0, 0, 0x50, 3, uint8_t(201 - c.sectors), 0},
                        kRY);
    uint16_t r =
        FdcFormatTrack(1, c.head, c.sizeCode, c.sectors, 0x54, 0xF6, c.modulation, 1, table);
    EXPECT_EQ(r, uint16_t((c.head << 2 | 1) << 8));
    uint8_t t = uint8_t(4 * c.sectors);
    EXPECT_EQ(bus.valuesWritten(PortDmaCount), (std::vector<uint8_t>{t, 0}));
    EXPECT_EQ(bus.valuesWritten(PortDmaMode), std::vector<uint8_t>{DmaModeWrite});
    EXPECT_EQ(bus.valuesWritten(PortDataRate), std::vector<uint8_t>{1});
    auto w = dataWrites();
    ASSERT_EQ(w.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(w.begin(), w.begin() + 6),
              (std::vector<uint8_t>{c.command, c.driveByte, c.sizeCode, c.sectors, 0x54, 0xF6}));
    EXPECT_EQ(w[6], kSenseDrive);
    EXPECT_EQ(w[7], c.driveByte);
    EXPECT_TRUE(std::equal(table.begin(), table.end(), DmaBuffer));
    EXPECT_EQ(DmaBuffer[t], 0xCC);
    EXPECT_EQ(table, copy);
    EXPECT_EQ(FdcResult.R, uint8_t(201 - c.sectors));
  }
}

TEST_F(DriverPorts, FormatRefusesSectorCountsOutsideOneTo63) {
  const TFdcResult before{1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> table(4 * 255, 0x77);
  for (int sectors : {0, 64, 100, 255}) {
    SCOPED_TRACE(sectors);
    FdcResult = before;
    std::fill(DmaBuffer, DmaBuffer + DmaBufferSize, 0xCC);
    EXPECT_EQ(FdcFormatTrack(0, 0, 2, uint8_t(sectors), 0x54, 0xF6, 1, 0, table), FdcRefused);
    EXPECT_TRUE(bus.events.empty());
    EXPECT_EQ(bus.tick, 0u);
    EXPECT_EQ(std::memcmp(&FdcResult, &before, sizeof before), 0);
    EXPECT_EQ(DmaBuffer[0], 0xCC);
  }
}

// The fixed waits, measured on the tick count between the port accesses they
// separate, and each operation in total.
TEST_F(DriverPorts, WaitsBetweenPhases) {
  auto idx = [&](uint16_t port, uint8_t value) {
    for (size_t i = 0; i < bus.events.size(); ++i)
      if (bus.events[i].out && bus.events[i].port == port && bus.events[i].value == value) return i;
    ADD_FAILURE() << "missing write";
    return size_t(0);
  };
  struct Case {
    const char* name;
    int op;
    uint32_t total, afterCommand;
  } cases[] = {{"read", 0, 850, 350},
               {"track", 1, 1100, 600},
               {"write", 2, 700, 200},
               {"format", 3, 2250, 1750}};
  const uint8_t ids[8] = {0, 0, 1, 2, 0, 0, 2, 2};
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    bus.events.clear();
    bus.arm(c.op == 3 ? 6 : 9);
    switch (c.op) {
      case 0:
        FdcRead(false, true, 0, 0, 1, 0, 2, 1, 0, sectorBuffer);
        break;
      case 1:
        FdcRead(true, true, 0, 0, 1, 0, 2, 1, 0, sectorBuffer);
        break;
      case 2:
        FdcWrite(true, 0, 0, 1, 0, 2, 1, 0, sectorBuffer);
        break;
      default:
        FdcFormatTrack(0, 0, 2, 2, 0x54, 0xF6, 1, 0, ids);
    }
    EXPECT_GE(duration(), c.total);
    // Motor start: from the DMA unmask to the first command byte.
    EXPECT_GE(tickOfDataWrite(0) - bus.events[idx(PortDmaMask, 0x02)].tick, 500u);
    // From the last command byte to the first result byte.
    size_t last = c.op == 3 ? 5 : 8;
    EXPECT_GE(tickOfFirstDataRead() - tickOfDataWrite(last), c.afterCommand);
    // With the flag there at once, nothing waits much beyond the fixed waits.
    EXPECT_LT(duration(), c.total + 50);
  }
  bus.events.clear();
  bus.dataAnswers = {kIcPolling, 0,  kIcPolling | 1, 0, kIcPolling | 2, 0, kIcPolling | 3, 0, kSE,
                     0,          kRY};
  FdcReset(0);
  EXPECT_GE(duration(), 1025u);
}

// The completion flag: waited for, cleared with the other bits kept, bounded.
TEST_F(DriverPorts, WaitInterruptWaitsClearsAndTimesOut) {
  bus.flag43E = 0x05;
  EXPECT_FALSE(FdcWaitInterrupt());  // nothing comes: runs to the bound
  EXPECT_GE(bus.tick, FdcInterruptTimeoutMs);
  EXPECT_LT(bus.tick, FdcInterruptTimeoutMs + 10);
  EXPECT_EQ(bus.flag43E, 0x05);
  EXPECT_EQ(bus.sel40Writes, 0u);

  bus.arm(1, 40);
  FdcSendByte(kSenseInterrupt);
  uint32_t sent = bus.tick;
  EXPECT_TRUE(FdcWaitInterrupt());
  EXPECT_GE(bus.tick, sent + 40);
  EXPECT_LT(bus.tick, sent + 45);
  EXPECT_EQ(bus.flag43E, 0x05);
  EXPECT_EQ(bus.sel40Writes, 1u);
}

// An empty drive: the command is taken, the flag never comes, the controller
// stays busy. The wait gives up at its bound and the result phase times out.
TEST_F(DriverPorts, EmptyDriveShowsFfAfterTheBound) {
  bus.stallAfterWrites = 9;
  FdcResult = {};
  EXPECT_EQ(FdcRead(false, true, 0, 0, 1, 0, 2, 1, 0, sectorBuffer), 0xFFFF);
  EXPECT_EQ(FdcResult.ST0, 0xFF);
  EXPECT_EQ(FdcResult.ST1, 0xFF);
  EXPECT_EQ(FdcResult.ST2, 0xFF);
  EXPECT_EQ(FdcResult.ST3, 0xFF);
  ASSERT_EQ(bus.writesTo(PortData).size(), 9u);
  auto* off = bus.lastWriteTo(PortDor);
  EXPECT_EQ(off->value, 0);
  EXPECT_GE(off->tick - tickOfDataWrite(8), 100u + FdcInterruptTimeoutMs + 250u);
  EXPECT_LT(off->tick - tickOfDataWrite(8), 100u + FdcInterruptTimeoutMs + 250u + 50u);
}

// The completion flag was already set (a reset interrupt the operation's own
// DOR write caused) while the command goes on executing: the result bytes are
// read only once the status register shows the result phase, and a command
// that ends within the fixed waits keeps its exact duration.
TEST_F(DriverPorts, ResultBytesWaitForTheResultPhase) {
  struct Case {
    const char* name;
    int op;  // 0 read data, 1 read track, 2 write, 3 format
    uint32_t total;
  } cases[] = {{"read", 0, 850}, {"track", 1, 1100}, {"write", 2, 700}, {"format", 3, 2250}};
  const uint8_t ids[8] = {0, 0, 1, 2, 0, 0, 2, 2};
  for (uint32_t executionMs : {0u, 200u, 1200u, 2400u}) {
    for (auto c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " executing " << executionMs << " ms");
      bus.events.clear();
      bus.executionMs = executionMs;
      bus.flag43E = 0x80;  // stale: set before the command was sent
      queueTransferResult({kIcAbnormal, kDE | kND, 0, 0, 0, 3, 6}, kRY);
      uint16_t r = 0;
      switch (c.op) {
        case 0:
          r = FdcRead(false, true, 0, 0, 1, 0, 2, 1, 0, sectorBuffer);
          break;
        case 1:
          r = FdcRead(true, true, 0, 0, 1, 0, 6, 0, 2, sectorBuffer);
          break;
        case 2:
          r = FdcWrite(true, 0, 0, 1, 0, 2, 1, 0, sectorBuffer);
          break;
        default:
          r = FdcFormatTrack(0, 0, 2, 2, 0x54, 0xF6, 1, 0, ids);
      }
      EXPECT_EQ(r, kIcAbnormal << 8 | kDE | kND);
      EXPECT_EQ(FdcResult.R, 3);
      EXPECT_EQ(FdcResult.ST3, kRY);
      // The last command byte, the moment the result phase began, the first
      // result byte read.
      const uint32_t sent = tickOfDataWrite(c.op == 3 ? 5 : 8);
      EXPECT_GE(tickOfFirstDataRead(), sent + executionMs);
      // The fixed waits alone when the command is over before they are.
      const uint32_t fixed = c.total;
      const uint32_t needed = (sent - bus.events.front().tick) + executionMs;
      EXPECT_GE(duration(), std::max(fixed, needed));
      EXPECT_LT(duration(), std::max(fixed, needed) + 50);
      // No byte more, none less: 9 (or 6) command bytes and SENSE DRIVE STATUS.
      EXPECT_EQ(dataWrites().size(), c.op == 3 ? 8u : 11u);
    }
  }
}

// A command that never ends: the result-phase wait shares the completion
// wait's bound, so the operation takes no longer than before and the status
// bytes read 0xFF as the handshake times out.
TEST_F(DriverPorts, ResultPhaseWaitSharesTheBound) {
  bus.stallAfterWrites = 9;
  bus.flag43E = 0x80;
  EXPECT_EQ(FdcRead(false, true, 0, 0, 1, 0, 2, 1, 0, sectorBuffer), 0xFFFF);
  auto* off = bus.lastWriteTo(PortDor);
  EXPECT_GE(off->tick - tickOfDataWrite(8), 100u + FdcInterruptTimeoutMs);
  EXPECT_LT(off->tick - tickOfDataWrite(8), 100u + FdcInterruptTimeoutMs + 50);
}

// A size code past 6 would let the DMA run beyond the bytes reserved behind
// DmaOffset: refused before any port access, FdcResult left alone.
TEST_F(DriverPorts, SizeCodeAboveSixIsRefused) {
  const TFdcResult before{1, 2, 3, 4, 5, 6, 7, 8};
  for (uint8_t sizeCode : {7, 8, 200, 255}) {
    for (int op = 0; op < 3; ++op) {
      SCOPED_TRACE(testing::Message() << int(sizeCode) << " op " << op);
      FdcResult = before;
      bus.events.clear();
      uint16_t r = op == 2 ? FdcWrite(true, 0, 0, 1, 0, sizeCode, 1, 0, sectorBuffer)
                           : FdcRead(op == 1, true, 0, 0, 1, 0, sizeCode, 1, 0, sectorBuffer);
      EXPECT_EQ(r, FdcRefused);
      EXPECT_TRUE(bus.events.empty());
      EXPECT_EQ(std::memcmp(&FdcResult, &before, sizeof before), 0);
    }
  }
  // Six is still a transfer.
  EXPECT_NE(FdcRead(false, true, 0, 0, 1, 0, 6, 1, 0, sectorBuffer), FdcRefused);
  EXPECT_FALSE(bus.events.empty());
}

// The waits hold where the tick count crosses 2^31 and where it wraps at 2^32.
TEST_F(DriverPorts, WaitsAcrossTickCountWrap) {
  for (uint32_t start : {0x7FFFFF00u, 0xFFFFFF00u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(start);
    bus.tick = start;
    Wait500Ms();
    EXPECT_GE(uint32_t(bus.tick - start), 500u);
    EXPECT_LT(uint32_t(bus.tick - start), 510u);
    bus.tick = start;
    Wait25Ms();
    EXPECT_GE(uint32_t(bus.tick - start), 25u);
    bus.tick = start - 1000;
    EXPECT_FALSE(FdcWaitInterrupt());
    EXPECT_GE(uint32_t(bus.tick - (start - 1000)), FdcInterruptTimeoutMs);
    EXPECT_LT(uint32_t(bus.tick - (start - 1000)), FdcInterruptTimeoutMs + 10);
  }
}

}  // namespace
