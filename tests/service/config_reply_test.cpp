// Reading the configuration reply: field extraction, the success marker, the
// concealed log copy and the checks on values that reach the tunnel file.
#include "config_reply.h"
#include "vpn_control.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

#include "../case_names.h"

// One row of the extraction table. CaseName hands `name` to GoogleTest as the parameter name, so
// it must be unique within the suite and hold only letters, digits and underscores.
struct ExtractCase {
    const char* name;
    std::string body;
    const char* key;
    // An empty string stands for a missing name, for a value in another form and for a value that
    // really is empty: ExtractField gives its caller no way to tell these apart.
    std::string expected;
};

class ExtractFieldTest : public ::testing::TestWithParam<ExtractCase> {};

// Runs once per row. The comparison is byte for byte, so a backslash or control character dropped
// or decoded on the way out would fail it.
TEST_P(ExtractFieldTest, ReturnsTheValueAsWritten) {
    const ExtractCase& c = GetParam();
    EXPECT_EQ(ExtractField(c.body, c.key), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractFieldTest,
    ::testing::Values(
        ExtractCase{"Plain", R"({"a":"1","clientIp":"10.7.0.2","b":"2"})", "clientIp", "10.7.0.2"},
        ExtractCase{"MissingKey", R"({"a":"1"})", "clientIp", ""},
        ExtractCase{"NoClosingQuote", R"({"clientIp":"10.7.0.2)", "clientIp", ""},
        ExtractCase{"EscapedQuoteEndsValueEarly", R"({"k":"ab\"cd"})", "k", R"(ab\)"},
        ExtractCase{"DifferentCase", R"({"ClientIP":"10.7.0.2"})", "clientIp", ""},
        ExtractCase{"NonStringValue", R"({"port":51820})", "port", ""},
        ExtractCase{"SpaceAfterColon", R"({"k": "v"})", "k", ""},
        ExtractCase{"SpaceBeforeColon", R"({"k" :"v"})", "k", ""},
        ExtractCase{"FirstOccurrenceWins", R"({"k":"first","k":"second"})", "k", "first"},
        ExtractCase{"LongerKeyEndingInName", R"({"xk":"a","k":"b"})", "k", "b"},
        ExtractCase{"NameAsAValueElsewhere", R"({"note":"k","k":"v"})", "k", "v"},
        ExtractCase{"EmptyValue", R"({"k":""})", "k", ""},
        ExtractCase{"EscapedSlashKept", R"({"k":"a\/b="})", "k", R"(a\/b=)"},
        ExtractCase{"ControlCharactersKept", "{\"k\":\"a\nb\x7f\"}", "k", "a\nb\x7f"},
        ExtractCase{"Utf8Kept", R"({"k":"grüße ✓"})", "k", "grüße ✓"},
        ExtractCase{"EmptyBody", "", "k", ""}),
    CaseName<ExtractCase>);

struct SuccessCase {
    const char* name;
    std::string body;
    bool expected;
};

class ReplyReportsSuccessTest : public ::testing::TestWithParam<SuccessCase> {};

TEST_P(ReplyReportsSuccessTest, NeedsTheExactMarker) {
    EXPECT_EQ(ReplyReportsSuccess(GetParam().body), GetParam().expected);
}

// The marker may stand at any place in the body, but only in its compact spelling: a space on
// either side of the colon, a capital S or the quoted string "true" all give false. An empty body
// is no success either.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyReportsSuccessTest,
    ::testing::Values(SuccessCase{"Marker", R"({"success":true,"clientIp":"x"})", true},
                      SuccessCase{"MarkerNotFirst", R"({"clientIp":"x","success":true})", true},
                      SuccessCase{"SpaceAfterColon", R"({"success": true})", false},
                      SuccessCase{"SpaceBeforeColon", R"({"success" :true})", false},
                      SuccessCase{"False", R"({"success":false})", false},
                      SuccessCase{"StringTrue", R"({"success":"true"})", false},
                      SuccessCase{"DifferentCase", R"({"Success":true})", false},
                      SuccessCase{"Missing", R"({"clientIp":"x"})", false},
                      SuccessCase{"Empty", "", false}),
    CaseName<SuccessCase>);

struct ConcealCase {
    const char* name;
    std::string body;
    std::string expected;
};

class ConcealPrivateKeyTest : public ::testing::TestWithParam<ConcealCase> {};

// ConcealPrivateKey gets the whole reply and finds the key by itself, whereas ConcealKey below is
// handed the key. Both must hide the same two forms: as the reply spells it, and with its slashes
// unescaped.
TEST_P(ConcealPrivateKeyTest, MasksEveryValueAndKeepsTheRest) {
    EXPECT_EQ(ConcealPrivateKey(GetParam().body), GetParam().expected);
}

// Concealment accepts more than ExtractField does: numbers, null, values without a closing quote
// and blanks round the colon are masked though the client would not read them. The mask is eight
// asterisks whatever the length, even for an empty value, so it tells nothing about the key's
// size. Touching or overlapping hits become one mask: with the key aa, the text aaab is hit at 0
// and at 1, which covers three characters and leaves ********b.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConcealPrivateKeyTest,
    ::testing::Values(
        ConcealCase{"Normal", R"({"a":"1","privateKey":"SECRET=","b":"2"})",
                    R"({"a":"1","privateKey":"********","b":"2"})"},
        ConcealCase{"SpacesAroundColon", R"({"privateKey" : "SECRET"})",
                    R"({"privateKey" : "********"})"},
        ConcealCase{"NewlinesTabsAroundColon", "{\"privateKey\"\r\n\t:\n  \"SECRET\"}",
                    "{\"privateKey\"\r\n\t:\n  \"********\"}"},
        ConcealCase{"TwoOccurrences", R"({"privateKey":"A1","x":1,"privateKey" :"B2"})",
                    R"({"privateKey":"********","x":1,"privateKey" :"********"})"},
        ConcealCase{"UnterminatedAtEnd", R"({"privateKey":"SECR)", R"({"privateKey":"********)"},
        ConcealCase{"UnterminatedEndingInBackslash", R"({"privateKey":"SE\)",
                    R"({"privateKey":"********)"},
        ConcealCase{"EscapedQuoteInside", R"({"privateKey":"ab\"cd","n":1})",
                    R"({"privateKey":"********","n":1})"},
        ConcealCase{"EmptyValue", R"({"privateKey":"","n":1})",
                    R"({"privateKey":"********","n":1})"},
        ConcealCase{"NumberValue", R"({"privateKey":12345,"n":1})",
                    R"({"privateKey":********,"n":1})"},
        ConcealCase{"NullValueLastMember", R"({"privateKey":null})", R"({"privateKey":********})"},
        ConcealCase{"ColonAtEnd", R"("privateKey":)", R"("privateKey":********)"},
        ConcealCase{"NameAsAValueElsewhere", R"({"field":"privateKey","privateKey":"S"})",
                    R"({"field":"privateKey","privateKey":"********"})"},
        ConcealCase{"NameWithoutColon", R"({"privateKey"})", R"({"privateKey"})"},
        // The closing quote of a name not followed by a colon opens the next one.
        ConcealCase{"NameQuoteSharedWithNextName", R"({"privateKey"privateKey":"S"})",
                    R"({"privateKey"privateKey":"********"})"},
        ConcealCase{"DifferentCaseUntouched", R"({"PrivateKey":"S"})", R"({"PrivateKey":"S"})"},
        // The name inside an escaped value: the client takes the key that
        // follows it, which no JSON reader would see as a member.
        ConcealCase{"KeyTakenFromInsideAnEscapedValue",
                    R"({"success":true,"serverPublicKey":"PUB=",)"
                    R"("privateKey": "x\"privateKey":"SECRETKEY=","clientIp":"10.7.0.2"})",
                    R"({"success":true,"serverPublicKey":"PUB=",)"
                    R"("privateKey": "********":"********","clientIp":"10.7.0.2"})"},
        // Wherever else the key stands, it is hidden too (overlaps merge).
        ConcealCase{
            "KeyRepeatedInOtherValues",
            R"({"serverPublicKey":"K1=","privateKey":"K1=","clientIp":"K1=K1=x"})",
            R"({"serverPublicKey":"********","privateKey":"********","clientIp":"********x"})"},
        ConcealCase{"OverlappingOccurrences", R"({"privateKey":"aa","note":"aaab"})",
                    R"({"privateKey":"********","note":"********b"})"},
        // A key holding the mask character could be rebuilt from a mask and
        // its neighbours: nothing of the reply is shown.
        ConcealCase{"KeyHoldingTheMaskCharacter", R"({"privateKey":"a*","note":"aa*"})",
                    "********"},
        ConcealCase{"KeyThatIsTheMask", R"({"privateKey":"********","n":1})", "********"},
        // The file gets the key with its escaped slashes undone: a reply
        // that repeats that form shows it nowhere either.
        ConcealCase{
            "WrittenFormInServerIp",
            R"({"success":true,"privateKey":"uJx\/242\/1Ywk8=","serverIp":"uJx/242/1Ywk8="})",
            R"({"success":true,"privateKey":"********","serverIp":"********"})"},
        ConcealCase{
            "WrittenFormInEveryOtherValue",
            R"({"serverPublicKey":"a\/b=","privateKey":"a\/b=","clientIp":"a/b=",)"
            R"("note":"xa/b=y a\/b="})",
            R"({"serverPublicKey":"********","privateKey":"********","clientIp":"********",)"
            R"("note":"x********y ********"})"},
        ConcealCase{"WrittenFormInsideAnotherMemberName", R"({"privateKey":"k\/1","k/1":"v"})",
                    R"({"privateKey":"********","********":"v"})"},
        ConcealCase{"WithoutPrivateKey", R"({"success":true,"clientIp":"10.7.0.2"})",
                    R"({"success":true,"clientIp":"10.7.0.2"})"},
        ConcealCase{"Empty", "", ""}),
    CaseName<ConcealCase>);

// A text, the key to hide in it and the text as it may be logged. `secret` is given as the reply
// held it, with any slashes still escaped.
struct SecretCase {
    const char* name;
    std::string text;
    std::string secret;
    std::string expected;
};

class ConcealKeyTest : public ::testing::TestWithParam<SecretCase> {};

TEST_P(ConcealKeyTest, HidesEveryFormOfTheKey) {
    const SecretCase& c = GetParam();
    EXPECT_EQ(ConcealKey(c.text, c.secret), c.expected);
}

// Both forms of the secret are looked for, 1\/2K= as given and 1/2K= after unescaping, and
// separate hits get a mask each. An empty secret has to be left out of the search, since an empty
// string is found at every position. Where a form holds an asterisk and occurs in the text, the
// whole text turns into one mask; where it does not occur, as with *x in MaskCharacterAbsent, the
// text stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConcealKeyTest,
    ::testing::Values(
        SecretCase{"Absent", "10.7.0.2", "KEY=", "10.7.0.2"},
        SecretCase{"Whole", "KEY=", "KEY=", "********"},
        SecretCase{"InsideTwice", "aKEY=bKEY=", "KEY=", "a********b********"},
        SecretCase{"EmptySecretChangesNothing", "10.7.0.2", "", "10.7.0.2"},
        SecretCase{"MaskCharacterAbsent", "10.7.0.2", "*x", "10.7.0.2"},
        SecretCase{"MaskCharacterPresent", "aa*b", "a*", "********"},
        // What the reply held and what the file gets.
        SecretCase{"EscapedForm", R"(1\/2K=)", R"(1\/2K=)", "********"},
        SecretCase{"WrittenForm", "1/2K=", R"(1\/2K=)", "********"},
        SecretCase{"BothForms", R"(x1/2K=y1\/2K=z)", R"(1\/2K=)", "x********y********z"},
        SecretCase{"WrittenFormHoldingTheMaskCharacter", "a/*b", R"(a\/*)", "********"}),
    CaseName<SecretCase>);

// `key` is a value as the reply spells it, `written` the same value for the tunnel file. They
// differ only where a backslash stands directly before a slash.
struct WrittenCase {
    const char* name;
    std::string key;
    std::string written;
};

class UnescapeSlashesTest : public ::testing::TestWithParam<WrittenCase> {};

// The keys and the address as the configuration file gets them, and so the
// form of the key that is concealed too.
TEST_P(UnescapeSlashesTest, TurnsOnlyEscapedSlashesIntoSlashes) {
    EXPECT_EQ(UnescapeSlashes(GetParam().key), GetParam().written);
}

// One pass from left to right, with no second look at its own output. In a\\/b the first backslash
// is followed by another backslash and stays; the second is followed by the slash and goes,
// leaving a\/b. Repeating the replacement until nothing changed would give a/b and fail that row.
// A backslash at the very end has no neighbour to test and is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnescapeSlashesTest,
    ::testing::Values(WrittenCase{"Plain", "uJx242Ywk8=", "uJx242Ywk8="},
                      WrittenCase{"Address", R"(10.7.0.2\/32)", "10.7.0.2/32"},
                      WrittenCase{"PlainSlashesKept", "a/b//c", "a/b//c"},
                      WrittenCase{"TrailingBackslash", R"(abc\)", R"(abc\)"},
                      WrittenCase{"EscapedSlashes", R"(uJx\/242\/1Ywk8=)", "uJx/242/1Ywk8="},
                      WrittenCase{"TwoInARow", R"(a\/\/b)", "a//b"},
                      // Only the pair the search finds: the backslash before it stays.
                      WrittenCase{"BackslashBeforeAnEscapedSlash", R"(a\\/b)", R"(a\/b)"},
                      WrittenCase{"OtherEscapesKept", R"(a\"b\\n)", R"(a\"b\\n)"},
                      WrittenCase{"Empty", "", ""}),
    CaseName<WrittenCase>);

struct ControlCase {
    const char* name;
    std::string text;
    bool expected;
};

class HasControlCharacterTest : public ::testing::TestWithParam<ControlCase> {};

TEST_P(HasControlCharacterTest, FlagsBytesBelowSpaceAndDelete) {
    EXPECT_EQ(HasControlCharacter(GetParam().text), GetParam().expected);
}

// The edges are 0x1F and 0x7F, flagged, and the space and the tilde, allowed. Bytes from 0x80 up
// must pass, so the comparison has to use unsigned values: where char is signed, 0x80 is -128 and
// would count as below the space. ZeroByte states its length of 3 because the constructor without
// one would stop at the zero and test only the a.
INSTANTIATE_TEST_SUITE_P(Cases, HasControlCharacterTest,
                         ::testing::Values(ControlCase{"Empty", "", false},
                                           ControlCase{"PrintableEdges", " ~AZaz09=/+", false},
                                           ControlCase{"Utf8AndHighBytes", "grüße\x80\xff", false},
                                           ControlCase{"Newline", "10.7.0.2\n", true},
                                           ControlCase{"CarriageReturn", "a\rb", true},
                                           ControlCase{"Tab", "\tx", true},
                                           ControlCase{"Unit1F", "a\x1f", true},
                                           ControlCase{"Delete", "a\x7f", true},
                                           ControlCase{"Byte01", "\x01", true},
                                           ControlCase{"ZeroByte", std::string("a\0b", 3), true}),
                         CaseName<ControlCase>);

// `code` is the login ID and `expected` its form for the log. Each masked character becomes one
// asterisk, so the number of characters stays visible.
struct MaskCase {
    const char* name;
    std::string code;
    std::string expected;
};

class MaskLoginIdTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskLoginIdTest, ShowsOnlyTheLastFourCharacters) {
    EXPECT_EQ(MaskLoginId(GetParam().code), GetParam().expected);
}

// Characters are counted, not bytes. The text äöüß1234 is 12 bytes but 8 characters, so 4 are
// masked and 4 shown; counting bytes would give eight asterisks. In x😀y😀z only the x is masked,
// where a cut four bytes from the end would split the second emoji. A code of four characters or
// fewer has nothing before its last four and comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaskLoginIdTest,
    ::testing::Values(MaskCase{"SixteenAscii", "ABCD1234EFGH5678", "************5678"},
                      MaskCase{"Five", "abcde", "*bcde"}, MaskCase{"Four", "WXYZ", "WXYZ"},
                      MaskCase{"ShorterThanFour", "abc", "abc"}, MaskCase{"Empty", "", ""},
                      MaskCase{"Utf8Masked", "äöüß1234", "****1234"},
                      MaskCase{"Utf8Shown", "abcdéèêë", "****éèêë"},
                      MaskCase{"Utf8FourBytes", "x😀y😀z", "*😀y😀z"},
                      MaskCase{"AllUtf8Five", "ééééé", "*éééé"}),
    CaseName<MaskCase>);

}  // namespace
