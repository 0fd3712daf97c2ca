// The systemctl stand-in itself, so that the sequence tests can trust it.
#include "tunnel_test_support.h"

#include <sstream>

namespace tunnel_test {

// Each key is 44 base64 characters, the last a '=' for padding. The 43 others carry 258 bits, two
// more than 32 bytes need, so the final letter must end in two zero bits: U is 20, binary 010100,
// and fits. The endpoint is numeric, so a start needs no name lookup.
const char kGoodConf[] =
    "[Interface]\nPrivateKey = mB/Vv+9/u7ZhS2bBB3mLhG6pV5qIc3iNe3Qg2pQp6zY=\n"
    "[Peer]\nPublicKey = xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=\n"
    "Endpoint = 192.0.2.1:51820\n";
// The .invalid domain is reserved and never resolves, so the refusal does not depend on the
// network the tests run in.
const char kUnresolvableHostConf[] =
    "[Interface]\nPrivateKey = mB/Vv+9/u7ZhS2bBB3mLhG6pV5qIc3iNe3Qg2pQp6zY=\n"
    "[Peer]\nPublicKey = xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=\n"
    "Endpoint = nl-1.thistlecove.invalid:51820\n";
// The keys are those of kGoodConf and only the host before the port is left out, so a refusal can
// be put down to the endpoint alone.
const char kEmptyHostConf[] =
    "[Interface]\nPrivateKey = mB/Vv+9/u7ZhS2bBB3mLhG6pV5qIc3iNe3Qg2pQp6zY=\n"
    "[Peer]\nPublicKey = xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=\nEndpoint = :51820\n";
// 43 characters: not 32 bytes.
const char kShortKeyConf[] =
    "[Interface]\nPrivateKey = mB/Mm+8/m2RbF3aHE8jZiZ2pN1mOl5oPm8Ny9zEt3s=\n"
    "[Peer]\nPublicKey = xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=\n"
    "Endpoint = 192.0.2.1:51820\n";
// 44 characters, but the last one carries bits past the 32 bytes.
const char kStrayBitsConf[] =
    "[Interface]\nPrivateKey = mB/Tm+2/d9JtG8sAP8iJzZ7aA2eLs8nGy8Dv5bUv3pK=\n"
    "[Peer]\nPublicKey = xSqN6dVZ0vYwP3mQ8tLr2bFh5Kc1aJe7gUi9oXn4Ws0=\n"
    "Endpoint = 192.0.2.1:51820\n";

struct StandinCase {
    // Becomes part of the test's name, so GoogleTest needs it unique within the suite and made of
    // letters and digits.
    const char* name;
    bool enabled, active;
    const char* config;  // the tunnel's file, or null for none
    // Verbs separated by spaces, each with an optional exit status after a colon. With "enable
    // start:5" a start exits with 5; a bare "enable" makes enabling exit with 1.
    const char* fail;    // THISTLECOVE_SYSTEMCTL_FAIL, or empty
    // Split at white space to make the call, then compared whole with the recorded one: use single
    // spaces, and no argument that contains a space.
    const char* args;
    int status;
    // Given for failing calls too, since a failure can still change the unit: a refused restart
    // ends with it stopped, a failed enable --now with it enabled.
    bool enabledAfter, activeAfter;
    const char* output = nullptr;  // standard output, when it matters
};
class SystemctlStandinTest : public ::testing::TestWithParam<StandinCase> {};

TEST_P(SystemctlStandinTest, AnswersLikeSystemctlAndRecordsTheCall) {
    const StandinCase& c = GetParam();
    TempDir configDir;
    ASSERT_TRUE(configDir.ok());
    StandinSystemctl systemctl(configDir.path());
    // Checked before anything is run: if THISTLECOVE_SYSTEMCTL were some other program, the verbs
    // below would act on that one, so the test ends here.
    ASSERT_TRUE(systemctl.IsTheBuildsSystemctl());
    const std::string unit = "wg-quick@Standin";
    // The file's name is the part of the unit after the '@', which is how wg-quick@ finds its
    // configuration. A null config leaves the directory without one, for the cases in which a
    // start has nothing to read.
    if (c.config) {
        WriteFile(configDir.path() + "/Standin.conf", c.config, 0600);
    }
    systemctl.SetUnit(unit, c.enabled, c.active);
    // Looks at the first character, so a case without an injected failure must give "" and not
    // null.
    if (*c.fail) {
        systemctl.Fail(c.fail);
    }

    std::vector<std::string> arguments;
    std::istringstream words(c.args);
    // Reading with >> skips runs of white space and ends the loop at the end of the text, so no
    // empty argument is passed.
    for (std::string word; words >> word;) {
        arguments.push_back(word);
    }
    std::string output;
    EXPECT_EQ(RunProgram(THISTLECOVE_SYSTEMCTL, arguments, &output), c.status);
    // The whole list is compared, so a call recorded twice fails as much as one that is missing or
    // altered.
    EXPECT_EQ(systemctl.Calls(), std::vector<std::string>{c.args});
    EXPECT_EQ(systemctl.IsEnabled(unit), c.enabledAfter);
    EXPECT_EQ(systemctl.IsActive(unit), c.activeAfter);
    // wg-quick made the interface, or took it down.
    EXPECT_EQ(systemctl.HasInterface("Standin"), c.activeAfter);
    // Most cases leave output null and are judged by status and state alone; an expected empty
    // output would have to be given as "".
    if (c.output) {
        EXPECT_EQ(output, c.output);
    }
    // A unit started here runs from the file as it is now.
    if (c.activeAfter && !c.active) {
        // config is not null here: a unit goes from stopped to active only in cases that have a
        // file, as a start without one fails. RestartRunning is active beforehand, so the
        // condition leaves it out.
        EXPECT_EQ(systemctl.Loaded(unit), c.config);
    }
}

// An injected failure replaces the verb's work, while a real one comes after part of it.
// InjectedDefaultStatus fails "enable" and the unit stays disabled; EnableNowWithoutConfig enables
// it first and then fails to start it. Both exit with 1, so only enabledAfter tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Verbs, SystemctlStandinTest,
    ::testing::Values(
        StandinCase{"IsEnabledNo", false, false, kGoodConf, "",
                    "is-enabled --quiet wg-quick@Standin", 1, false, false},
        StandinCase{"IsEnabledYes", true, false, kGoodConf, "",
                    "is-enabled --quiet wg-quick@Standin", 0, true, false},
        StandinCase{"IsActiveNo", true, false, kGoodConf, "", "is-active --quiet wg-quick@Standin",
                    3, true, false},
        StandinCase{"IsActiveYes", true, true, kGoodConf, "", "is-active --quiet wg-quick@Standin",
                    0, true, true},
        StandinCase{"ShowRunning", true, true, kGoodConf, "",
                    "show --property=ActiveState,UnitFileState wg-quick@Standin", 0, true, true,
                    "ActiveState=active\nUnitFileState=enabled\n"},
        StandinCase{"ShowNothing", false, false, kGoodConf, "",
                    "show --property=ActiveState,UnitFileState wg-quick@Standin", 0, false, false,
                    "ActiveState=inactive\nUnitFileState=disabled\n"},
        // systemd's order, whatever the order asked.
        StandinCase{"ShowInSystemdsOrder", true, false, kGoodConf, "",
                    "show -p UnitFileState -p ActiveState wg-quick@Standin", 0, true, false,
                    "ActiveState=inactive\nUnitFileState=enabled\n"},
        // A unit nobody knows: systemd still answers, with nothing in it.
        StandinCase{"ShowUnknownUnit", false, false, kGoodConf, "",
                    "show --property=ActiveState,UnitFileState nothing-here.service", 0, false,
                    false, "ActiveState=inactive\nUnitFileState=\n"},
        StandinCase{"EnableNowStarts", false, false, kGoodConf, "", "enable --now wg-quick@Standin",
                    0, true, true},
        // As with systemd, the unit stays enabled when its start fails.
        StandinCase{"EnableNowWithoutConfig", false, false, nullptr, "",
                    "enable --now wg-quick@Standin", 1, true, false},
        StandinCase{"EnableNowRefusesAnEmptyEndpointHost", false, false, kEmptyHostConf, "",
                    "enable --now wg-quick@Standin", 1, true, false},
        StandinCase{"StartRefusesAHostThatDoesNotResolve", true, false, kUnresolvableHostConf, "",
                    "start wg-quick@Standin", 1, true, false},
        StandinCase{"Start", true, false, kGoodConf, "", "start wg-quick@Standin.service", 0, true,
                    true},
        StandinCase{"StartWithoutConfig", true, false, nullptr, "", "start wg-quick@Standin", 1,
                    true, false},
        StandinCase{"StartRefusesAShortKey", true, false, kShortKeyConf, "",
                    "start wg-quick@Standin", 1, true, false},
        StandinCase{"StartRefusesAKeyWithStrayBits", true, false, kStrayBitsConf, "",
                    "start wg-quick@Standin", 1, true, false},
        StandinCase{"RestartRunning", true, true, kGoodConf, "", "restart wg-quick@Standin", 0,
                    true, true},
        StandinCase{"RestartStopped", true, false, kGoodConf, "", "restart wg-quick@Standin", 0,
                    true, true},
        // The old tunnel is stopped either way; the new file is refused.
        StandinCase{"RestartWithARefusedFile", true, true, kEmptyHostConf, "",
                    "restart wg-quick@Standin", 1, true, false},
        StandinCase{"Stop", true, true, kGoodConf, "", "stop wg-quick@Standin", 0, true, false},
        StandinCase{"DisableNow", true, true, kGoodConf, "", "disable --now wg-quick@Standin", 0,
                    false, false},
        // systemd 252: nothing to disable is no failure.
        StandinCase{"DisableNowNotEnabled", false, false, kGoodConf, "",
                    "disable --now wg-quick@Standin", 0, false, false},
        StandinCase{"DisableNowStopsAnActiveUnitNeverEnabled", false, true, kGoodConf, "",
                    "disable --now wg-quick@Standin", 0, false, false},
        StandinCase{"InjectedStartFailure", true, false, kGoodConf, "enable start:5",
                    "start wg-quick@Standin", 5, true, false},
        StandinCase{"InjectedDefaultStatus", false, false, kGoodConf, "enable",
                    "enable --now wg-quick@Standin", 1, false, false},
        StandinCase{"UnknownUnit", false, false, kGoodConf, "", "start nothing-here.service", 5,
                    false, false},
        StandinCase{"UnknownVerb", true, true, kGoodConf, "", "frobnicate wg-quick@Standin", 1,
                    true, true}),
    CaseName<StandinCase>);

}  // namespace tunnel_test
