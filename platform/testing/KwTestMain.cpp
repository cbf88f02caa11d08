// GoogleTest main for every test program: private folders first, then the tests.
#include <gtest/gtest.h>

#include "KwTestEnv.h"

int main(int argc, char** argv) {
  kw::test::IsolateEnvironment();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
