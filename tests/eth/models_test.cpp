// Cameras of the shared model catalogue behind the adapter open with their
// identification, versions and sub-frame probe.
#include "camera/models.h"

#include "adapter_models.h"
#include "eth_fixture.h"

namespace eth_test {
namespace {

TEST_F(EthTest, CatalogueCamerasOpenBehindTheAdapter) {
  const zelsim::ModelSpec models[] = {zelsim::models::class6(), zelsim::models::class2(),
                                      zelsim::models::class2_no_subframe(),
                                      zelsim::models::class7()};
  std::vector<AdapterCameraSpec> specs;
  for (const auto &m : models) specs.push_back(zelsim::adapter_camera_from(m));
  // Distinct ids, so that each can be opened.
  for (size_t i = 0; i < specs.size(); ++i) specs[i].camera_id = static_cast<uint32_t>(100 + i);
  start(specs);
  for (size_t i = 0; i < specs.size(); ++i) {
    SCOPED_TRACE(models[i].name);
    handle_ptr h = open(static_cast<int>(100 + i));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->camera_info.product_id, models[i].product_id);
    EXPECT_EQ(h->camera_info.chip_width, models[i].chip_width);
    EXPECT_EQ(h->firmware_major, models[i].version_words[0] >> 8);
    EXPECT_EQ(h->firmware_minor, models[i].version_words[0] & 0xFF);
    EXPECT_EQ(h->firmware_build, models[i].version_words[3]);
    const auto probe = models[i].value_words.find(255);
    EXPECT_EQ(h->subframe_capable, probe != models[i].value_words.end() && probe->second == 0x8080);
  }
}

}  // namespace
}  // namespace eth_test
