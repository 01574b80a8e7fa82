// Filter wheel, fan, window heating, preflash and guiding against emulated
// cameras of every class.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "features_fixture.h"

namespace featurestest {
namespace {

// One camera of each class (2 to 12); class 3 by a standard-layout model
// so that its identification carries the five filter positions.
const std::vector<uint16_t> kEveryClass = {1042, 1029, 3075, 3072, 3216, 3074,
                                           3232, 3120, 3136, 3152, 3153};

// Drives the C calls for filters, fan, window heating, preflash and guiding on emulated cameras,
// and compares the return code, the error text and the exact bytes that reached the camera.
// Opening a camera clears its request log, so sent() shows only what the test itself caused. A
// refusal is therefore checked on two sides: -1 for the host and an empty log at the camera. The
// same code byte can mean different things in different classes, so expectations are held per
// class.
class UsbAccessories : public FeaturesTest {};

TEST_F(UsbAccessories, FilterMovesOfEveryClassAreClampedToTheWheel) {
  auto cams = open_all(kEveryClass);
  for (Camera *c : cams) {
    const int klass = c->h->camera_class;
    // The wheel has positions 0 to 4, so 7 must become 4 and -2 must become 0. Out-of-range moves
    // are adjusted, not refused.
    const int rc7 = zelcam_set_filter(c->h, 7);
    const int rc_neg = zelcam_set_filter(c->h, -2);
    // These classes refuse although open_all() gives every model five filter positions.
    if (klass == 2 || klass == 4 || klass == 5) {
      EXPECT_EQ(rc7, -1) << klass;
      EXPECT_EQ(rc_neg, -1) << klass;
      EXPECT_EQ(last_error(c->h), "Camera does not have filters") << klass;
      EXPECT_TRUE(sent(*c).empty()) << klass;
      continue;
    }
    const uint8_t code = klass == 3 ? 0x0E : 0x10;
    EXPECT_EQ(rc7, 0) << klass << " " << last_error(c->h);
    EXPECT_EQ(rc_neg, 0) << klass;
    // The log holds 4 and 0, not 7 and -2, so the clamping happens in the library before anything
    // is sent.
    EXPECT_EQ(sent(*c), (std::vector<Bytes>{{code, 4}, {code, 0}})) << klass;
    EXPECT_EQ(c->acc.wheel->position(), 0) << klass;
    // An in-range position passes unchanged. It also shows that the emulated wheel follows the
    // request, which a final position of 0 alone would not prove.
    ASSERT_EQ(zelcam_set_filter(c->h, 3), 0);
    EXPECT_EQ(c->acc.wheel->position(), 3) << klass;
  }
}

TEST_F(UsbAccessories, FilterListComesFromTheConfiguration) {
  zelsim::ModelSpec spec = zelsim::models::class6();
  spec.filter_count = 5;
  Camera &c = open_new(spec);
  ASSERT_EQ(c.h->camera_info.filter_count, 5);
  char name[64];
  int colour = 0, offset = 0;
  // Expected values follow the [filters] lines of kConfig. A name alone gets colour 0x7F7F7F and
  // offset 0, even when the name is itself a colour, as with Green. Colours may be written as a
  // word ("lred" gives 0xFF0000) or as a decimal number (255 is 0x0000FF, 16711680 is 0xFF0000).
  // Ha has a colour but no third field, so its offset is 0.
  struct Want {
    const char *name;
    int colour, offset;
  } want[] = {{"Luminance", 0x7F7F7F, 0},
              {"Red", 0xFF0000, 120},
              {"Green", 0x7F7F7F, 0},
              {"Blue", 0x0000FF, -40},
              {"Ha", 0xFF0000, 0}};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(zelcam_enumerate_filters(c.h, i, name, sizeof name, &colour, &offset), 0);
    EXPECT_STREQ(name, want[i].name);
    EXPECT_EQ(colour, want[i].colour);
    EXPECT_EQ(offset, want[i].offset);
  }
  // Past the list: -1, cleared outputs, no text of its own.
  EXPECT_EQ(zelcam_enumerate_filters(c.h, 5, name, sizeof name, &colour, &offset), -1);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(colour, 0);
  // The offset is reset to -1, not 0. Offsets may be negative (Blue has -40), so a caller has to
  // go by the return code to tell a failure from a real offset.
  EXPECT_EQ(offset, -1);
  // Running off the end sets no error text, so a host can count the filters by asking until it
  // gets -1.
  EXPECT_EQ(last_error(c.h), "");
  EXPECT_EQ(zelcam_enumerate_filters(c.h, -1, name, sizeof name, &colour, &offset), -1);
  // A short buffer gets a cut, terminated name.
  ASSERT_EQ(zelcam_enumerate_filters(c.h, 0, name, 4, &colour, &offset), 0);
  // Size 4 leaves room for three characters and the terminator, and a cut name still counts as
  // success.
  EXPECT_STREQ(name, "Lum");
  // Null outputs or a zero size.
  EXPECT_EQ(zelcam_enumerate_filters(c.h, 0, name, sizeof name, &colour, nullptr), -1);
  EXPECT_EQ(last_error(c.h), "Invalid parameter");
  EXPECT_EQ(zelcam_enumerate_filters(c.h, 0, nullptr, sizeof name, &colour, &offset), -1);
  EXPECT_EQ(zelcam_enumerate_filters(c.h, 0, name, 0, &colour, &offset), -1);
  EXPECT_EQ(zelcam_enumerate_filters(c.h, 0, name, sizeof name, nullptr, &offset), -1);
  EXPECT_TRUE(sent(c).empty()) << "the list is answered locally";
}

TEST_F(UsbAccessories, CamerasWithoutPositionsHaveNoFilters) {
  auto cams = open_all({1042, 3075, 3072});
  for (Camera *c : cams) {
    // The outputs start with values that no failure returns, so the checks below prove that the
    // call overwrote them.
    char name[16] = "x";
    int colour = 5, offset = 5;
    EXPECT_EQ(zelcam_enumerate_filters(c->h, 0, name, sizeof name, &colour, &offset), -1);
    EXPECT_EQ(last_error(c->h), "Camera does not have filters");
    EXPECT_STREQ(name, "");
    EXPECT_EQ(offset, -1);
    int positions = 9;
    // The same cameras give a different text here than for the filter list, and the count is set
    // to 0 instead of being left at 9.
    EXPECT_EQ(zelcam_reinit_filter_wheel(c->h, &positions), -1);
    EXPECT_EQ(positions, 0);
    EXPECT_EQ(last_error(c->h), "Not implemented for this camera");
    EXPECT_TRUE(sent(*c).empty());
  }
}

TEST_F(UsbAccessories, ExchangedWheelIsCountedAgainAndNamesReloaded) {
  Camera &c = open_new(zelsim::models::class7());
  ASSERT_EQ(c.h->camera_info.filter_count, 5);
  // Swapped after opening, so the library still works with five positions until the wheel is
  // re-initialized.
  c.acc.wheel->exchange(7);
  write_config("[filters]\nClear\nR\nG\nB\nSII\n");

  int positions = -1;
  ASSERT_EQ(zelcam_reinit_filter_wheel(c.h, &positions), 0) << last_error(c.h);
  // A single request goes out, so the new count of 7 comes from the camera's reply to it.
  EXPECT_EQ(sent(c), (std::vector<Bytes>{{0x23}}));
  EXPECT_EQ(positions, 7);
  int n = 0;
  // The integer parameter must agree with the count just returned; both describe the new wheel.
  ASSERT_EQ(zelcam_get_integer_parameter(c.h, 8, &n), 0);
  EXPECT_EQ(n, 7);
  char name[64];
  int colour = 0, offset = 0;
  ASSERT_EQ(zelcam_enumerate_filters(c.h, 0, name, sizeof name, &colour, &offset), 0);
  EXPECT_STREQ(name, "Clear") << "the file is read again";
  ASSERT_EQ(zelcam_enumerate_filters(c.h, 4, name, sizeof name, &colour, &offset), 0);
  EXPECT_STREQ(name, "SII");
  // Seven positions, five names: the list is not fitted to the wheel.
  EXPECT_EQ(zelcam_enumerate_filters(c.h, 6, name, sizeof name, &colour, &offset), -1);
  // Moves are clamped to the new wheel.
  ASSERT_EQ(zelcam_set_filter(c.h, 9), 0);
  // Position 9 becomes 6, the last of seven; with the old count it would have been 4.
  EXPECT_EQ(c.acc.wheel->position(), 6);
  // A null count is allowed.
  EXPECT_EQ(zelcam_reinit_filter_wheel(c.h, nullptr), 0);

  // A failing re-initialization leaves the configuration as it was.
  write_config("[filters]\nOther\n");
  c.sim->answer_status(0x84, 0x23);
  positions = -1;
  // The file already says "Other", yet the names read before stay in use, because a new list takes
  // effect only when the camera accepts the request. The count output is still cleared to 0.
  EXPECT_EQ(zelcam_reinit_filter_wheel(c.h, &positions), -1);
  EXPECT_EQ(positions, 0);
  ASSERT_EQ(zelcam_enumerate_filters(c.h, 0, name, sizeof name, &colour, &offset), 0);
  EXPECT_STREQ(name, "Clear");
}

TEST_F(UsbAccessories, Class3WheelUsesItsOwnCodes) {
  Camera &c = open_new(zelsim::models::for_product(1029));
  c.acc.wheel->exchange(8);
  int positions = 0;
  ASSERT_EQ(zelcam_reinit_filter_wheel(c.h, &positions), 0) << last_error(c.h);
  EXPECT_EQ(positions, 8);
  // 7 is the last of eight positions and goes out unclamped; a library still counting five would
  // have sent 4.
  ASSERT_EQ(zelcam_set_filter(c.h, 7), 0);
  EXPECT_EQ(sent(c), (std::vector<Bytes>{{0x1B}, {0x0E, 7}}));
}

// Fan, heating, preflash and guide bytes of every class; an empty
// expectation means "Not implemented for this camera" and nothing sent.
TEST_F(UsbAccessories, FanHeatingPreflashAndGuideBytesOfEveryClass) {
  auto cams = open_all(kEveryClass);
  struct Want {
    Bytes fan, heating, preflash, guide;
  };
  // Row i belongs to class i + 2. Multi-byte values go low byte first: 1500 is 0x05DC, sent as DC
  // 05, and -300 is 0xFED4 in two's complement, sent as D4 FE. Classes 4 to 6 put a zero byte
  // before the two guide times. The preflash time of 0.05 s becomes 50 ms and the requested 20 is
  // capped at 16; class 3 sends the time first, class 10 the 16 first.
  const Want want[] = {
      /* 2 */ {{0x0F, 1}, {}, {}, {0x10, 0xDC, 0x05, 0xD4, 0xFE}},
      /* 3 */ {{}, {0x17, 2}, {0x18, 50, 0, 16}, {}},
      /* 4 */ {{}, {}, {}, {0x18, 0x00, 0xDC, 0x05, 0xD4, 0xFE}},
      /* 5 */ {{0x0D, 1}, {}, {}, {0x18, 0x00, 0xDC, 0x05, 0xD4, 0xFE}},
      /* 6 */ {{0x0D, 1}, {}, {}, {0x18, 0x00, 0xDC, 0x05, 0xD4, 0xFE}},
      /* 7 */ {{}, {0x0E, 2}, {}, {}},
      /* 8 */ {{}, {}, {}, {}},
      /* 9 */ {{}, {0x0E, 2}, {}, {}},
      /* 10 */ {{}, {0x0E, 2}, {0x15, 16, 50, 0}, {}},
      /* 11 */ {{}, {0x0E, 2}, {}, {}},
      /* 12 */ {{}, {0x0E, 2}, {}, {}},
  };
  auto check = [&](Camera &c, int rc, const Bytes &expected, const char *what) {
    // sent() returns a copy, so the log can be cleared at once. Without clearing, the next call on
    // this camera would be compared with the bytes of this one too.
    const auto log = sent(c);
    c.sim->clear_log();
    if (expected.empty()) {
      EXPECT_EQ(rc, -1) << what << " class " << c.h->camera_class;
      EXPECT_EQ(last_error(c.h), "Not implemented for this camera") << what;
      EXPECT_TRUE(log.empty()) << what << " class " << c.h->camera_class;
    } else {
      EXPECT_EQ(rc, 0) << what << " class " << c.h->camera_class << " " << last_error(c.h);
      EXPECT_EQ(log, std::vector<Bytes>{expected}) << what << " class " << c.h->camera_class;
    }
  };
  for (size_t i = 0; i < cams.size(); ++i) {
    Camera &c = *cams[i];
    // Stops the test if the order of kEveryClass and the rows of the table drift apart, since the
    // rows are matched by index only.
    ASSERT_EQ(c.h->camera_class, static_cast<int>(i + 2));
    check(c, zelcam_set_fan(c.h, 1), want[i].fan, "fan");
    check(c, zelcam_set_window_heating(c.h, 2), want[i].heating, "heating");
    check(c, zelcam_set_preflash(c.h, 0.05, 20), want[i].preflash, "preflash");
    check(c, zelcam_move_telescope(c.h, 1500, -300), want[i].guide, "guide");
  }
  // What the cameras hold.
  EXPECT_EQ(cams[0]->acc.devices->fan_speed(), 1);
  EXPECT_EQ(cams[1]->acc.devices->heating_level(), 2);
  // Class 10 receives the 16 before the time, but the device reports time first, so this also
  // checks that the two were not swapped.
  EXPECT_EQ(cams[8]->acc.devices->preflash(), std::make_pair(uint16_t{50}, uint8_t{16}));
  ASSERT_EQ(cams[2]->acc.devices->pulses().size(), 1u);
  EXPECT_EQ(cams[2]->acc.devices->pulses()[0].ra_ms, 1500);
  EXPECT_EQ(cams[2]->acc.devices->pulses()[0].dec_ms, -300);
}

// The wheel's re-initialization and the guide query of every class, as they
// go on the wire (an empty expectation: "Not implemented for this camera"
// and nothing sent).
TEST_F(UsbAccessories, WheelReinitAndGuideQueryBytesOfEveryClass) {
  auto cams = open_all(kEveryClass);
  struct Want {
    Bytes reinit, query;
  };
  // Class 3 has its own re-initialization code and class 2 its own guide query. Class 6 is the
  // only one that supports both calls.
  const Want want[] = {
      /* 2 */ {{}, {0x11}},  /* 3 */ {{0x1B}, {}},     /* 4 */ {{}, {0x19}},
      /* 5 */ {{}, {0x19}},  /* 6 */ {{0x23}, {0x19}}, /* 7 */ {{0x23}, {}},
      /* 8 */ {{0x23}, {}},  /* 9 */ {{0x23}, {}},     /* 10 */ {{0x23}, {}},
      /* 11 */ {{0x23}, {}}, /* 12 */ {{0x23}, {}},
  };
  for (size_t i = 0; i < cams.size(); ++i) {
    Camera &c = *cams[i];
    ASSERT_EQ(c.h->camera_class, static_cast<int>(i + 2));
    SCOPED_TRACE(c.h->camera_class);
    c.sim->clear_log();
    int positions = -1;
    const int reinit = zelcam_reinit_filter_wheel(c.h, &positions);
    auto log = sent(c);
    // Cleared between the two calls so that the query is judged without the re-initialization
    // bytes.
    c.sim->clear_log();
    if (want[i].reinit.empty()) {
      EXPECT_EQ(reinit, -1);
      EXPECT_EQ(last_error(c.h), "Not implemented for this camera");
      EXPECT_TRUE(log.empty());
    } else {
      EXPECT_EQ(reinit, 0) << last_error(c.h);
      EXPECT_EQ(log, std::vector<Bytes>{want[i].reinit});
    }
    // Starts as true so that the false expected from an idle guide port must have been written by
    // the call.
    bool moving = true;
    const int query = zelcam_move_in_progress(c.h, &moving);
    log = sent(c);
    if (want[i].query.empty()) {
      EXPECT_EQ(query, -1);
      EXPECT_EQ(last_error(c.h), "Not implemented for this camera");
      EXPECT_TRUE(log.empty());
    } else {
      EXPECT_EQ(query, 0) << last_error(c.h);
      EXPECT_FALSE(moving);
      EXPECT_EQ(log, std::vector<Bytes>{want[i].query});
    }
  }
}

TEST_F(UsbAccessories, Type1TakesHeatingButNoPreflashAndLongFlashesCap) {
  auto cams = open_all({1026, 1027});
  Camera &type1 = *cams[0];
  Camera &type3 = *cams[1];
  bool heating = true;
  ASSERT_EQ(zelcam_get_boolean_parameter(type1.h, 8, &heating), 0);
  EXPECT_FALSE(heating) << "the parameter says none";
  EXPECT_EQ(zelcam_set_window_heating(type1.h, 1), 0) << "the camera takes it anyway";
  EXPECT_EQ(zelcam_set_preflash(type1.h, 0.05, 2), -1);
  EXPECT_EQ(last_error(type1.h), "Not implemented for this camera");
  // Only the heating request is logged, so the refused preflash never reached the camera.
  EXPECT_EQ(sent(type1), (std::vector<Bytes>{{0x17, 1}}));

  ASSERT_EQ(zelcam_set_preflash(type3.h, 70.0, 3), 0);
  ASSERT_EQ(zelcam_set_preflash(type3.h, 1.2345, 16), 0);  // 1234.5 ms rounds to 1235
  // 70 s is 70000 ms, more than 16 bits can hold, so the time is capped at 0xFFFF instead of
  // wrapping. 1235 is 0x04D3, sent as D3 04.
  EXPECT_EQ(sent(type3), (std::vector<Bytes>{{0x18, 0xFF, 0xFF, 3}, {0x18, 0xD3, 0x04, 16}}));
}

TEST_F(UsbAccessories, GuidePulsesRunForTheirTime) {
  auto cams = open_all({1042, 3216, 3074});
  for (Camera *c : {cams[0], cams[1]}) {
    bool moving = false;
    ASSERT_EQ(zelcam_move_in_progress(c->h, &moving), 0) << last_error(c->h);
    EXPECT_FALSE(moving);
    // The sign gives the direction only; the pulse lasts 800 ms.
    ASSERT_EQ(zelcam_move_telescope(c->h, 0, -800), 0);
    ASSERT_EQ(zelcam_move_in_progress(c->h, &moving), 0);
    EXPECT_TRUE(moving) << "class " << c->h->camera_class;
    c->sim->advance_clock(std::chrono::milliseconds(500));
    ASSERT_EQ(zelcam_move_in_progress(c->h, &moving), 0);
    EXPECT_TRUE(moving) << "300 ms of the declination pulse still to run";
    // 900 ms have now passed on the emulated clock, 100 ms more than the pulse needs.
    c->sim->advance_clock(std::chrono::milliseconds(400));
    ASSERT_EQ(zelcam_move_in_progress(c->h, &moving), 0);
    EXPECT_FALSE(moving);
    // A refused query leaves the answer untouched.
    c->sim->answer_status(0x84);
    moving = true;
    EXPECT_EQ(zelcam_move_in_progress(c->h, &moving), -1);
    EXPECT_TRUE(moving);
    // A short reply is a failure.
    c->sim->answer_short(1);
    EXPECT_EQ(zelcam_move_in_progress(c->h, &moving), -1);
    EXPECT_EQ(zelcam_move_in_progress(c->h, nullptr), -1);
    EXPECT_EQ(last_error(c->h), "Invalid parameter");
  }
  EXPECT_EQ(sent(*cams[0])[0], (Bytes{0x11}));
  EXPECT_EQ(sent(*cams[1])[0], (Bytes{0x19}));

  // Class 7 has no guide port: false and "Not implemented".
  bool moving = true;
  EXPECT_EQ(zelcam_move_in_progress(cams[2]->h, &moving), -1);
  // Unlike the refused query above, a camera without the function does overwrite the output.
  EXPECT_FALSE(moving);
  EXPECT_EQ(last_error(cams[2]->h), "Not implemented for this camera");
  EXPECT_TRUE(sent(*cams[2]).empty());
}

TEST_F(UsbAccessories, RefusedDuringAFrameTransferWithoutNewText) {
  // Class 6 has a wheel, a fan and a guide port, so none of these calls can fail for a missing
  // function. Heating and preflash are left out because this class refuses them anyway.
  Camera &c = open_new(zelsim::models::class6());
  // The test holds the lock on its own thread, so a call that waited for it would never return.
  // Each call has to give up at once.
  std::lock_guard<spin_lock> transfer(c.h->transfer_lock);
  bool moving = false;
  EXPECT_EQ(zelcam_set_filter(c.h, 1), -1);
  EXPECT_EQ(zelcam_set_fan(c.h, 1), -1);
  EXPECT_EQ(zelcam_move_telescope(c.h, 10, 10), -1);
  EXPECT_EQ(zelcam_move_in_progress(c.h, &moving), -1);
  EXPECT_EQ(zelcam_reinit_filter_wheel(c.h, nullptr), -1);
  EXPECT_EQ(last_error(c.h), "");
  // A busy camera must not be taken for a lost one.
  EXPECT_TRUE(c.h->connected);
  EXPECT_TRUE(sent(c).empty());
}

TEST_F(UsbAccessories, DisconnectedHandleIsRefusedEverywhere) {
  Camera &c = open_new(zelsim::models::class6());
  // Only the handle's flag changes; the emulated camera stays on the bus, so the empty log below
  // shows that the library did not try to reach it.
  c.h->connected = false;
  char name[8];
  int colour, offset, positions;
  bool moving;
  const int results[] = {
      zelcam_enumerate_filters(c.h, 0, name, sizeof name, &colour, &offset),
      zelcam_set_filter(c.h, 0),
      zelcam_reinit_filter_wheel(c.h, &positions),
      zelcam_set_fan(c.h, 1),
      zelcam_set_window_heating(c.h, 1),
      zelcam_set_preflash(c.h, 1.0, 1),
      zelcam_move_telescope(c.h, 1, 1),
      zelcam_move_in_progress(c.h, &moving),
  };
  for (int rc : results) EXPECT_EQ(rc, -1);
  // The text is read once, after the last call in the list; the earlier calls are checked by their
  // return codes alone.
  EXPECT_EQ(last_error(c.h), "Camera is not connected");
  EXPECT_TRUE(sent(c).empty());
  EXPECT_EQ(zelcam_set_fan(nullptr, 1), -1);
}

}  // namespace
}  // namespace featurestest
