// The end of an append: a JobMedia record the Director refuses makes the release, and so the job, fail.
#include <gtest/gtest.h>

#include "lib/jcr.h"
#include "stored/acquire.h"
#include "stored/dev_callbacks.h"
#include "tests/stored/devuse_fixture.h"

namespace {

// Takes a file device through an append acquire and release twice, once with the JobMedia callback
// left as it was and once with this stub in its place, which refuses each record. The release
// result and the job messages must follow the callback's answer.
bool refuse_jobmedia(DCR*) { return false; }

TEST(AppendRelease, ReleaseIsFalseExactlyWhenTheJobMediaRecordFails) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "JobMedia refused" : "JobMedia accepted");
    DevUseEnv env;
    DEVRES* res = env.add_file_device("File-1");
    res->dev = init_dev(nullptr, res);
    ASSERT_NE(nullptr, res->dev);
    env.director.add("Vol1", "Append", 0);
    env.director.appendable = {"Vol1"};
    if (refuse) {
      DEV_CALLBACKS cb = dev_callbacks();
      cb.dir_create_jobmedia_record = refuse_jobmedia;
      set_dev_callbacks(cb);
    }
    SD_JCR* jcr = make_jcr(51);
    JobMessages messages;
    messages.attach(jcr);
    DCR* dcr = new_dcr(jcr, res->dev);
    bstrncpy(dcr->pool_name, "Full", sizeof(dcr->pool_name));
    bstrncpy(dcr->pool_type, "Backup", sizeof(dcr->pool_type));
    ASSERT_EQ(dcr, acquire_device_for_append(dcr));
    EXPECT_EQ(!refuse, release_device(dcr));
    EXPECT_EQ(refuse ? 1u : 0u, messages.containing("Could not create JobMedia record for Volume=").size());
    // A refused record fails the release but must not keep the device: the writer count is back at
    // 0 in both passes.
    EXPECT_EQ(0, res->dev->num_writers);
    destroy_jcr(jcr);
    res->dev->term();
    res->dev = nullptr;
  }
}

}  // namespace
