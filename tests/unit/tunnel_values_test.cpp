// The tunnel values of a reply, checked before anything is written.
#include "tunnel_config.h"
#include "tunnel_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

#include "../case_names.h"

// This key has no slash while kPrivate has two, so the rows about escaped slashes are built from
// kPrivate: Escaped(kKey) would come back unchanged and test nothing.
const std::string kKey = "xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=";
// A 32-byte key takes 43 base64 characters and one '='. Those 43 carry 43 * 6 = 258 bits, two more
// than the 256 needed, so the last character must end in two zero bits. 'U' is 20, binary 010100,
// and fits; the 'V' put in its place by the PrivateKeyTooManyBits row is 21, binary 010101, and
// does not.
const std::string kPrivate = "mB/Yq+3/w0ZqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gU=";

// With no networks to collide with, the parsing and decoding tests below give the same result
// whatever the computer they run on is connected to.
const std::vector<LocalNetwork> kNoNetworks;

struct ValuesCase {
    // GoogleTest needs the names that a suite's name generator, here CaseName, returns to be
    // unique within the suite and free of spaces and punctuation, hence the run-together words in
    // the rows.
    const char* name;
    // These own their text because some rows build a value on the spot, such as kKey.substr(1),
    // and that temporary is gone before the test body runs.
    std::string serverPublicKey, privateKey, clientIp, serverIp;
    // The test reads its first character, so a good row must hold "" and not a null pointer.
    const char* unusable;  // empty when every value can be used
};

class TunnelValuesTest : public ::testing::TestWithParam<ValuesCase> {};

// A row spoils at most one value, so the name that comes back shows which value's rule refused it.
TEST_P(TunnelValuesTest, NamesTheFirstUnusableValue) {
    const ValuesCase& c = GetParam();
    // The braces fill the configuration by position: server key, private key, client address,
    // server address. They are plain strings, so two swapped values would still compile.
    const TunnelConfigCheck check =
        CheckTunnelConfig({c.serverPublicKey, c.privateKey, c.clientIp, c.serverIp}, {});
    EXPECT_EQ(check.unusable, c.unusable);
    // Passed() has to agree with the name: true exactly when no value is named.
    EXPECT_EQ(check.Passed(), c.unusable[0] == '\0');
}

// The values reach the check as they stand, with nothing unescaped on the way. ServerKeyEscaped
// therefore holds real backslashes and is refused, and so is the "\/32" of ServerSlash.
// PrivateKeyDoublePadding has the right length of 44, but its 42 characters carry 252 bits, enough
// for 31 bytes and not for 32.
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
        ValuesCase{"PrivateKeyNotBase64", kKey, "mB/Uo+0/j4PvF7nDV3zNqR6lS2sAi0mFt0Jz9kIh9s-=",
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

// ---- The configuration made from a reply, and from the service's caller ----

struct ReplyCase {
    const char* name;
    std::string reply;
    // Left as {} in the rows that are refused, where the test does not expect a configuration to
    // compare.
    TunnelConfig config;  // what goes into the file, when the reply can be used
    // An empty reason also marks the row as one that must succeed: the test derives the expected
    // ok from it.
    std::string reason;   // the log's line otherwise
};

// The values are pasted in without any escaping, so a caller can produce a malformed reply on
// purpose. ControlByte relies on this to put a bare newline inside a JSON string, which JSON
// forbids.
std::string Reply(const std::string& publicKey, const std::string& privateKey,
                  const std::string& clientIp, const std::string& serverIp) {
    // Each raw literal ends at the first )" and so leaves a quote open or closes one around the
    // value. The last piece is an ordinary literal, with its quote escaped.
    return R"({"success":true,"serverPublicKey":")" + publicKey + R"(","privateKey":")" +
           privateKey + R"(","clientIp":")" + clientIp + R"(","serverIp":")" + serverIp + "\"}";
}

// Escaped once as JSON: "\/" stands for a slash.
std::string Escaped(std::string text) {
    // The insertion moves the slash to at + 1, so the search resumes at at + 2; from at + 1 it
    // would find the same slash for ever. With "a/b" the slash is at 1, the text becomes "a\/b"
    // and the search goes on from 3. A second call turns "\/" into two backslashes and a slash,
    // which the EscapedTwice row needs.
    for (size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2)) {
        text.insert(at, 1, '\\');
    }
    return text;
}

class ReplyConfigTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyConfigTest, TakesTheValuesAsTheFileNeedsThem) {
    const ReplyCase& c = GetParam();
    const ReplyTunnel parsed = ParseTunnelReply(c.reply, kNoNetworks);
    // Success and an empty reason must go together, so a refusal without a line for the log fails
    // here.
    EXPECT_EQ(parsed.ok, c.reason.empty());
    EXPECT_EQ(parsed.reason, c.reason);
    if (parsed.ok) {
        EXPECT_EQ(parsed.config.serverPublicKey, c.config.serverPublicKey);
        EXPECT_EQ(parsed.config.privateKey, c.config.privateKey);
        EXPECT_EQ(parsed.config.clientAddress, c.config.clientAddress);
        EXPECT_EQ(parsed.config.endpointHost, c.config.endpointHost);
    }
    // Whatever the reply, the log never sees the private key.
    for (const std::string& line : parsed.described) {
        EXPECT_EQ(line.find(kPrivate), std::string::npos) << line;
        // The escaped form needs its own search: it has a backslash before each slash, so a line
        // that quoted the raw reply would not contain the plain key and would pass the check
        // above.
        EXPECT_EQ(line.find(Escaped(kPrivate)), std::string::npos) << line;
    }
}

// Two kinds of refusal are told apart by their reason. An empty server key or a control byte fails
// while the values are extracted, whereas an empty serverIp is extracted and then named as
// unusable. LoopbackServer is refused although kNoNetworks is empty, so that rule does not depend
// on the computer's list of networks.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyConfigTest,
    ::testing::Values(
        ReplyCase{"Plain",
                  Reply(kKey, kPrivate, "10.7.0.2/32", "192.0.2.1"),
                  {kKey, kPrivate, "10.7.0.2/32", "192.0.2.1"},
                  ""},
        ReplyCase{"EscapedSlashesUnescapedOnce",
                  Reply(Escaped(kPrivate), Escaped(kPrivate), "10.7.0.2\\/32", "192.0.2.1"),
                  {kPrivate, kPrivate, "10.7.0.2/32", "192.0.2.1"},
                  ""},
        // Unescaped once only: a key escaped twice is no key.
        ReplyCase{"EscapedTwice",
                  Reply(kKey, Escaped(Escaped(kPrivate)), "10.7.0.2", "192.0.2.1"),
                  {},
                  "Unusable privateKey in the reply."},
        // The server's address has no slash to unescape: a slash is refused.
        ReplyCase{"EscapedServerIp",
                  Reply(kKey, kPrivate, "10.7.0.2", "192.0.2.1\\/32"),
                  {},
                  "Unusable serverIp in the reply."},
        // No caller can ask for a file whose endpoint is the port alone.
        ReplyCase{"EmptyServerIp",
                  Reply(kKey, kPrivate, "10.7.0.2", ""),
                  {},
                  "Unusable serverIp in the reply."},
        ReplyCase{"EmptyKey",
                  Reply("", kPrivate, "10.7.0.2", "192.0.2.1"),
                  {},
                  "Failed to extract keys from response."},
        ReplyCase{"ControlByte",
                  Reply(kKey, kPrivate, "10.7.0.2", "192.0.2.1\n"),
                  {},
                  "Failed to extract keys from response."},
        ReplyCase{"LoopbackServer",
                  Reply(kKey, kPrivate, "10.7.0.2", "127.0.0.1"),
                  {},
                  "The server's address 127.0.0.1 lies in 127.0.0.0/8, this computer's own "
                  "loopback addresses."}),
    CaseName<ReplyCase>);

// The service's caller is held to the same rules, with no reply to name.
TEST(DecodeTunnelConfigTest, RefusesWhatTheWindowWouldRefuse) {
    // The marker shows whether a refused call wrote to its output: it must still be there after
    // the first refusal.
    TunnelConfig config = {"untouched", "", "", ""};
    // The array is read by position, in the same order as the fields of TunnelConfig. Just the
    // third value is bad here, with a prefix longer than 32.
    const char* bad[4] = {kKey.c_str(), kPrivate.c_str(), "10.7.0.2/33", "192.0.2.1"};
    EXPECT_EQ(DecodeTunnelConfig(bad, kNoNetworks, config), "Unusable clientIp.");
    EXPECT_EQ(config.serverPublicKey, "untouched");
    // Not unescaped again: the window sent the values as they go into the file.
    const std::string escaped = Escaped(kPrivate);
    // The array holds borrowed pointers, so the escaped text needs a named variable that outlives
    // the call. The pointer from Escaped(kPrivate).c_str() would dangle as soon as this
    // declaration ended.
    const char* escapedKey[4] = {kKey.c_str(), escaped.c_str(), "10.7.0.2", "192.0.2.1"};
    EXPECT_EQ(DecodeTunnelConfig(escapedKey, kNoNetworks, config), "Unusable privateKey.");
    const char* good[4] = {kKey.c_str(), kPrivate.c_str(), "10.7.0.2", "nl-1.vpn.example"};
    // An empty string means success, and the same config that the refusals were given is now
    // filled in.
    EXPECT_EQ(DecodeTunnelConfig(good, kNoNetworks, config), "");
    EXPECT_EQ(config.privateKey, kPrivate);
    EXPECT_EQ(config.endpointHost, "nl-1.vpn.example");
}

// ---- Addresses that would take over a network -------------------------------

// This computer: a LAN, a second one, a point-to-point link, and the
// tunnel's own interface from an earlier connection.
const std::vector<LocalNetwork> kNetworks = {
    {"lo", 0x7f000001u, 8},            // 127.0.0.1/8
    {"eth0", 0xc0a80107u, 24},         // 192.168.1.7/24
    {"wlan0", 0xac100a05u, 16},        // 172.16.10.5/16
    {"ppp0", 0x0a400001u, 32},         // 10.64.0.1/32
    {"Thistlecove", 0x0a070002u, 32},  // 10.7.0.2/32
};

// Shared by the client and server suites, whose checks both return the line for the log as their
// result.
struct AddressCase {
    const char* name;
    std::string address;
    // Compared as a whole, so a change to the wording of a refusal has to be made here too.
    std::string refused;  // the log's line; empty when the address may be used
};

class ClientAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ClientAddressTest, RefusesWhatWouldTakeOverANetwork) {
    EXPECT_EQ(RefusedClientAddress(GetParam().address, kNetworks, "Thistlecove"),
              GetParam().refused);
}

// A macro because the pieces are joined as adjacent string literals, so both arguments must be
// literals themselves. It is undefined after the suite since the server's suite defines it again
// with other words.
#define LIES_IN(address, range) "The tunnel's address " address " lies in " range
INSTANTIATE_TEST_SUITE_P(
    Addresses, ClientAddressTest,
    ::testing::Values(
        AddressCase{"Tunnel", "10.7.0.3/32", ""},
        AddressCase{"TunnelWithoutPrefix", "10.7.0.3", ""},
        AddressCase{"TunnelSlash24", "10.7.0.3/24", ""},
        // The tunnel's own interface, still up from the last connection.
        AddressCase{"SameAsTheRunningTunnel", "10.7.0.2/32", ""},
        AddressCase{"WidestPrefix", "100.70.0.3/8", ""},
        AddressCase{"BesideThePointToPointLink", "10.64.0.2/32", ""},
        AddressCase{"AllAddresses", "0.0.0.0/0",
                    LIES_IN("0.0.0.0/0",
                            "0.0.0.0/8, addresses that stand for this network, not "
                            "for a host.")},
        AddressCase{"ThisNetwork", "0.1.2.3",
                    LIES_IN("0.1.2.3",
                            "0.0.0.0/8, addresses that stand for this network, not for "
                            "a host.")},
        AddressCase{"Loopback", "127.0.0.1/8",
                    LIES_IN("127.0.0.1/8", "127.0.0.0/8, this computer's own loopback addresses.")},
        AddressCase{
            "LoopbackElsewhere", "127.200.0.9/32",
            LIES_IN("127.200.0.9/32", "127.0.0.0/8, this computer's own loopback addresses.")},
        AddressCase{"CloudMetadata", "169.254.169.254",
                    LIES_IN("169.254.169.254",
                            "169.254.0.0/16, the link-local addresses of the "
                            "networks this computer is on.")},
        AddressCase{"Multicast", "224.0.0.251",
                    LIES_IN("224.0.0.251", "224.0.0.0/3, the multicast and reserved addresses.")},
        AddressCase{"Reserved", "240.0.0.1/32",
                    LIES_IN("240.0.0.1/32", "224.0.0.0/3, the multicast and reserved addresses.")},
        AddressCase{"Broadcast", "255.255.255.255",
                    LIES_IN("255.255.255.255", "255.255.255.255/32, the broadcast address.")},
        AddressCase{"PrefixShorterThan8", "10.7.0.2/7",
                    "The tunnel's address 10.7.0.2/7 claims the network 10.0.0.0/7, wider than "
                    "/8."},
        AddressCase{"TheLansGateway", "192.168.1.1/24",
                    "The tunnel's address 192.168.1.1/24 lies in this computer's network "
                    "192.168.1.0/24 (eth0)."},
        AddressCase{"InTheLan", "192.168.1.7",
                    "The tunnel's address 192.168.1.7 lies in this computer's network "
                    "192.168.1.0/24 (eth0)."},
        AddressCase{"InTheSecondLan", "172.16.200.1/32",
                    "The tunnel's address 172.16.200.1/32 lies in this computer's network "
                    "172.16.0.0/16 (wlan0)."},
        AddressCase{"OnThePointToPointLink", "10.64.0.1/32",
                    "The tunnel's address 10.64.0.1/32 lies in this computer's network "
                    "10.64.0.1/32 (ppp0)."},
        AddressCase{"NetworkHoldingTheLan", "192.168.0.9/16",
                    "The tunnel's network 192.168.0.0/16 holds this computer's network "
                    "192.168.1.0/24 (eth0)."}),
    CaseName<AddressCase>);
#undef LIES_IN

class ServerAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ServerAddressTest, RefusesWhatIsNoOtherHost) {
    EXPECT_EQ(RefusedServerAddress(GetParam().address), GetParam().refused);
}

#define LIES_IN(address, range) "The server's address " address " lies in " range
// A host name passes without a range being checked, since it is not an address in numbers.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ServerAddressTest,
    ::testing::Values(
        AddressCase{"Public", "192.0.2.1", ""},
        // A server on the LAN or a link-local one is another host.
        AddressCase{"OnTheLan", "192.168.1.1", ""}, AddressCase{"HostName", "nl-1.vpn.example", ""},
        AddressCase{"ThisNetwork", "0.0.0.0",
                    LIES_IN("0.0.0.0",
                            "0.0.0.0/8, addresses that stand for this network, not for "
                            "a host.")},
        AddressCase{"Loopback", "127.0.0.1",
                    LIES_IN("127.0.0.1", "127.0.0.0/8, this computer's own loopback addresses.")},
        AddressCase{"Multicast", "239.1.2.3",
                    LIES_IN("239.1.2.3", "224.0.0.0/3, the multicast and reserved addresses.")},
        AddressCase{"Broadcast", "255.255.255.255",
                    LIES_IN("255.255.255.255", "255.255.255.255/32, the broadcast address.")}),
    CaseName<AddressCase>);
#undef LIES_IN

// The platform's own list: every computer has its loopback network.
TEST(LocalNetworksTest, HoldTheLoopbackNetwork) {
    const std::vector<LocalNetwork> networks = LocalNetworks();
    // Searches the whole list, because its order and its other entries depend on the computer
    // running the test.
    EXPECT_TRUE(std::any_of(networks.begin(), networks.end(),
                            [](const LocalNetwork& network) {
                                return network.address == 0x7f000001u && network.prefixLength == 8;
                            }))
        << networks.size() << " networks";
}

}  // namespace
