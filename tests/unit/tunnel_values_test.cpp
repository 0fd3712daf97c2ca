// The tunnel values of a reply, checked before anything is written.
#include "tunnel_values.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

#include "../case_names.h"

const std::string kKey = "xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=";
const std::string kPrivate = "mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gU=";

struct ValuesCase {
    const char* name;
    std::string serverPublicKey, privateKey, clientIp, serverIp;
    const char* unusable;  // empty when every value can be used
};

class TunnelValuesTest : public ::testing::TestWithParam<ValuesCase> {};

TEST_P(TunnelValuesTest, NamesTheFirstUnusableValue) {
    const ValuesCase& c = GetParam();
    EXPECT_EQ(FirstUnusableTunnelValue(c.serverPublicKey, c.privateKey, c.clientIp, c.serverIp),
              c.unusable);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TunnelValuesTest,
    ::testing::Values(
        ValuesCase{"Good", kKey, kPrivate, "10.7.0.2/32", "192.0.2.1", ""},
        ValuesCase{"GoodWithoutPrefix", kKey, kPrivate, "10.7.0.2", "192.0.2.1", ""},
        ValuesCase{"GoodHostName", kKey, kPrivate, "10.7.0.2/32", "nl-1.vpn.example", ""},
        ValuesCase{"ServerKeyShort", kKey.substr(1), kPrivate, "10.7.0.2/32", "192.0.2.1",
                   "serverPublicKey"},
        ValuesCase{"ServerKeyEscaped", "mB\\/Yq+3\\/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gU=", kPrivate,
                   "10.7.0.2/32", "192.0.2.1", "serverPublicKey"},
        ValuesCase{"PrivateKeyEmpty", kKey, "", "10.7.0.2/32", "192.0.2.1", "privateKey"},
        // 44 characters, but the last one carries bits past the 32 bytes.
        ValuesCase{"PrivateKeyTooManyBits", kKey, kPrivate.substr(0, 42) + "V=", "10.7.0.2/32",
                   "192.0.2.1", "privateKey"},
        ValuesCase{"PrivateKeyNotBase64", kKey, "mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7g-=",
                   "10.7.0.2/32", "192.0.2.1", "privateKey"},
        ValuesCase{"PrivateKeyDoublePadding", kKey, kPrivate.substr(0, 42) + "==", "10.7.0.2/32",
                   "192.0.2.1", "privateKey"},
        ValuesCase{"ClientEmpty", kKey, kPrivate, "", "192.0.2.1", "clientIp"},
        ValuesCase{"ClientOctetTooLarge", kKey, kPrivate, "10.7.0.256/32", "192.0.2.1", "clientIp"},
        ValuesCase{"ClientThreeOctets", kKey, kPrivate, "10.7.0/32", "192.0.2.1", "clientIp"},
        ValuesCase{"ClientPrefixTooLong", kKey, kPrivate, "10.7.0.2/33", "192.0.2.1", "clientIp"},
        ValuesCase{"ClientLeadingZero", kKey, kPrivate, "10.07.0.2/32", "192.0.2.1", "clientIp"},
        ValuesCase{"ClientIPv6", kKey, kPrivate, "fd00::2/128", "192.0.2.1", "clientIp"},
        ValuesCase{"ClientSecondLine", kKey, kPrivate, "10.7.0.2/32, 0.0.0.0/0", "192.0.2.1",
                   "clientIp"},
        ValuesCase{"ServerEmpty", kKey, kPrivate, "10.7.0.2/32", "", "serverIp"},
        ValuesCase{"ServerWithPort", kKey, kPrivate, "10.7.0.2/32", "192.0.2.1:51820", "serverIp"},
        ValuesCase{"ServerNotAnAddress", kKey, kPrivate, "10.7.0.2/32", "300.1.1.1", "serverIp"},
        ValuesCase{"ServerHyphenLabel", kKey, kPrivate, "10.7.0.2/32", "-vpn.example", "serverIp"},
        ValuesCase{"ServerEmptyLabel", kKey, kPrivate, "10.7.0.2/32", "vpn..example", "serverIp"},
        ValuesCase{"ServerSpace", kKey, kPrivate, "10.7.0.2/32", "vpn example", "serverIp"},
        ValuesCase{"ServerSlash", kKey, kPrivate, "10.7.0.2/32", "192.0.2.1\\/32", "serverIp"}),
    CaseName<ValuesCase>);

}  // namespace
