// "New blank" in any layout definition: the drive holds a diskette of the
// definition's grid, every track blank at the density and modulation the
// definition gives it, ready for the controller to format; a name no
// definition has is refused by name.
#include <gtest/gtest.h>

#include "common/ScratchDir.h"
#include "machine/FloppyDrive.h"
#include "machine/Machine.h"
#include "media/layouts/LayoutCatalogue.h"

using quorvik::machine::Machine;
using namespace quorvik::media;

TEST(BlankLayouts, ANewBlankDisketteTakesTheDefinitionsGridAndDensity) {
  quorvik::testsupport::ScratchDir dir;
  const LayoutCatalogue c;
  for (const char* name : {"pc98.2hd", "acorn.dfs.ss", "amstrad.cpc.data", "720K"}) {
    SCOPED_TRACE(name);
    Machine m;
    m.drive(0).newBlank(name, dir / (std::string(name) + ".mfi"));
    const Diskette* d = m.drive(0).diskette();
    ASSERT_NE(d, nullptr);
    const LayoutDefinition& l = *c.find(name);
    ASSERT_EQ(d->cylinders(), l.cylinders);
    ASSERT_EQ(d->heads(), l.heads);
    for (int cyl = 0; cyl < l.cylinders; ++cyl)
      for (int h = 0; h < l.heads; ++h) {
        const Track& t = *d->find(cyl, h);
        EXPECT_FALSE(t.formatted());
        EXPECT_EQ(t.rateKbps, l.track(cyl, h)->rateKbps);
        EXPECT_EQ(t.rpm, l.track(cyl, h)->rpm);
        EXPECT_EQ(t.modulation, l.track(cyl, h)->modulation);
      }
  }
  Machine m;
  try {
    m.drive(0).newBlank("no.such.layout", dir / "x.mfi");
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no.such.layout"), std::string::npos);
  }
}
