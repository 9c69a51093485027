// The controller's side of data moving to and from the host: DMA cycles,
// the data register in non-DMA mode, the FIFO in both directions, overruns.
#include "machine/FloppyController.h"

#include "chips/Fdc765.h"
#include "machine/Dma8237.h"

namespace quorvik::machine {

using namespace fdc765;
// ---------------------------------------------------------------------------
// Host transfers: a byte waits in the data register for one byte time; if the
// DMA (or the program, in non-DMA mode) has not taken it when the next one
// comes, the transfer ends with an overrun.

// Whether the DMA channel can take a cycle now; while the controller's DMA
// gate is shut or the channel is not served, the request is raised and waits.
bool FloppyController::dmaReady() {
  if ((dor_ & kDorDmaGate) && dma_.serves(kDmaChannel)) return true;
  dma_.setRequest(kDmaChannel, true);
  return false;
}

bool FloppyController::serveByDma() {
  if (!ex_.pending) return true;
  if (nonDma_) return false;
  if (!dmaReady()) return false;
  Dma8237::Cycle cy = dma_.transfer(kDmaChannel, ex_.pendingByte);
  if (!ex_.toHost) ex_.received = cy.byte;
  ex_.pending = false;
  if (cy.terminalCount) ex_.tc = true;
  return true;
}

bool FloppyController::settlePending() {
  if (ex_.fifoOn) {
    drainFifo();
    return true;
  }
  if (!ex_.pending || serveByDma()) return true;
  overrun();
  return false;
}

// --- The FIFO (CONFIGURE EFIFO 0), for data read from the diskette. Bytes
// gather in its 16 places; service is asked for (a DMA request, or RQM and the
// interrupt in non-DMA mode) once it holds 16 minus the threshold, or the last
// byte of the transfer, and the host empties it. A byte that finds it full is
// an overrun.

bool FloppyController::fifoPush(uint8_t byte, bool last) {
  drainFifo();
  if (ex_.fifoCount == kFifoSize) {
    overrun();
    return false;
  }
  ex_.fifo[(ex_.fifoHead + ex_.fifoCount) % kFifoSize] = byte;
  ++ex_.fifoCount;
  if (ex_.fifoCount >= ex_.fifoTrigger || last) ex_.fifoRequest = true;
  drainFifo();
  return true;
}

uint8_t FloppyController::fifoPop() {
  const uint8_t b = ex_.fifo[ex_.fifoHead];
  ex_.fifoHead = uint8_t((ex_.fifoHead + 1) % kFifoSize);
  if (--ex_.fifoCount == 0) ex_.fifoRequest = false;
  return b;
}

void FloppyController::drainFifo() {
  if (ex_.fifoOut || !ex_.fifoRequest || ex_.fifoCount == 0) return;
  if (nonDma_) {
    setInterrupt(true);
    return;
  }
  if (!dmaReady()) return;
  while (ex_.fifoCount > 0) {
    Dma8237::Cycle cy = dma_.transfer(kDmaChannel, fifoPop());
    if (cy.terminalCount) {
      // No more data wanted: what is left in the FIFO is dropped.
      ex_.tc = true;
      ex_.fifoCount = 0;
      ex_.fifoRequest = false;
    }
  }
  dma_.setRequest(kDmaChannel, false);
}

// --- The FIFO for data written to the diskette: filled when the execution
// phase starts, asked to fill again when it holds no more than the threshold,
// until the terminal count; the write takes one byte from it per byte time,
// and finding it empty before the terminal count is an underrun (OR).

void FloppyController::fifoFill() {
  if (ex_.tc || ex_.fifoCount == kFifoSize) {
    ex_.fifoRequest = false;
    return;
  }
  ex_.fifoRequest = true;
  if (nonDma_) {
    setInterrupt(true);
    return;
  }
  if (!dmaReady()) return;
  while (ex_.fifoCount < kFifoSize && !ex_.tc) {
    Dma8237::Cycle cy = dma_.transfer(kDmaChannel, 0);
    ex_.fifo[(ex_.fifoHead + ex_.fifoCount) % kFifoSize] = cy.byte;
    ++ex_.fifoCount;
    if (cy.terminalCount) ex_.tc = true;
  }
  ex_.fifoRequest = false;
  dma_.setRequest(kDmaChannel, false);
}

bool FloppyController::fifoTake(uint8_t& byte) {
  if (ex_.fifoCount == 0) {
    fifoFill();  // a request the DMA could not serve before may be served now
    if (ex_.fifoCount == 0) {
      if (ex_.tc) {
        byte = 0;
        return true;
      }
      overrun();
      return false;
    }
  }
  byte = ex_.fifo[ex_.fifoHead];
  ex_.fifoHead = uint8_t((ex_.fifoHead + 1) % kFifoSize);
  --ex_.fifoCount;
  if (ex_.fifoCount <= ex_.fifoThreshold || ex_.fifoRequest) fifoFill();
  return true;
}

// Between fields the FIFO must have been emptied: data still in it when the
// field is over were not taken in time.
bool FloppyController::fifoSettled() {
  drainFifo();
  if (ex_.fifoCount == 0) return true;
  overrun();
  return false;
}

bool FloppyController::offerToHost(uint8_t byte) {
  if (ex_.fifoOn) return fifoPush(byte, ex_.pos + 1 >= ex_.transferLength);
  if (!settlePending()) return false;
  ex_.pending = true;
  ex_.toHost = true;
  ex_.pendingByte = byte;
  if (nonDma_)
    setInterrupt(true);
  else
    serveByDma();
  return true;
}

void FloppyController::askHost() {
  ex_.asked = true;
  ex_.pending = true;
  ex_.toHost = false;
  ex_.pendingByte = 0;
  if (nonDma_)
    setInterrupt(true);
  else
    serveByDma();
}

bool FloppyController::takeFromHost(uint8_t& byte) {
  if (!settlePending()) return false;
  byte = ex_.received;
  return true;
}

void FloppyController::overrun() {
  finish(kIcAbnormal, uint8_t(ex_.st1 | kOR), ex_.st2, ex_.c, ex_.h, ex_.r, ex_.n);
}

}  // namespace quorvik::machine
