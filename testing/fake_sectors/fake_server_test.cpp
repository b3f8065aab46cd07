#include "testing/fake_sectors/fake_server.h"
#include <gtest/gtest.h>
TEST(X,Y){}
