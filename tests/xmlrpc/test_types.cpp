// The value model: items, results and faults, arrays, method calls and structs.
#include "xmlrpc/RpcArray.h"
#include "xmlrpc/RpcMethodCall.h"
#include "xmlrpc/RpcResult.h"
#include "xmlrpc/RpcStruct.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

// Type codes print as their numbers. (Found by argument-dependent lookup, so not in the unnamed
// namespace.)
void PrintTo(XmlRpc::RpcDataType type, std::ostream* os) {
    *os << static_cast<int>(type);
}

namespace {

// Runs f and returns the message of any Core::Exception it throws, or "(no error)" when f returns
// normally, so tests can compare exact message texts; other exception types pass through uncaught.
template <typename F> std::string errorMessage(F&& f) {
    try {
        f();
    } catch (const Core::Exception& e) {
        return e.message();
    }
    return "(no error)";
}

// One getter per type, with the message it raises on an item of another type.
struct Getter {
    // The type whose items this getter accepts; on an item of any other type the call must raise
    // message.
    XmlRpc::RpcDataType type;
    const char* message;
    std::function<void(XmlRpc::RpcItem&)> call;
};

// Two string getters and three base64 getters share a type here, so for each type every getter of
// that type must succeed and every other one must raise. The table is built once as a
// function-local static.
const std::vector<Getter>& getters() {
    static const std::vector<Getter> getters = {
        {XmlRpc::RpcDataType::String, "Item is not a string type", [](XmlRpc::RpcItem& i) { i.getString(); }},
        {XmlRpc::RpcDataType::String, "Item is not a string type",
         [](XmlRpc::RpcItem& i) { i.getEscapedString(); }},
        {XmlRpc::RpcDataType::Integer, "Item is not a integer type",
         [](XmlRpc::RpcItem& i) { i.getInteger(); }},
        {XmlRpc::RpcDataType::Double, "Item is not a double type", [](XmlRpc::RpcItem& i) { i.getDouble(); }},
        {XmlRpc::RpcDataType::Boolean, "Item is not a boolean type",
         [](XmlRpc::RpcItem& i) { i.getBoolean(); }},
        {XmlRpc::RpcDataType::DateTime, "Item is not a date type",
         [](XmlRpc::RpcItem& i) { i.getDateTime(); }},
        {XmlRpc::RpcDataType::Base64, "Item is not a base64 type", [](XmlRpc::RpcItem& i) { i.getBase64(); }},
        {XmlRpc::RpcDataType::Base64, "Item is not a base64 type",
         [](XmlRpc::RpcItem& i) { i.getEncodedBase64(); }},
        {XmlRpc::RpcDataType::Base64, "Item is not a base64 type",
         [](XmlRpc::RpcItem& i) {
             std::ostringstream s;
             i.saveBase64ToStream(s);
         }},
        {XmlRpc::RpcDataType::Array, "Item is not a array type", [](XmlRpc::RpcItem& i) { i.getArray(); }},
        {XmlRpc::RpcDataType::Struct, "Item is not a struct type", [](XmlRpc::RpcItem& i) { i.getStruct(); }},
    };
    return getters;
}

// Sets an item to a value of the given type.
void setTo(XmlRpc::RpcItem& item, XmlRpc::RpcDataType type) {
    // Each case stores one fixed value of that type; any other code, None included, clears the
    // item so it has no type at all.
    switch (type) {
    case XmlRpc::RpcDataType::Double: item.setDouble(2.5); break;
    case XmlRpc::RpcDataType::Integer: item.setInteger(5); break;
    case XmlRpc::RpcDataType::String: item.setString("s"); break;
    case XmlRpc::RpcDataType::Boolean: item.setBoolean(true); break;
    case XmlRpc::RpcDataType::DateTime: item.setDateTime(45322.5); break;
    case XmlRpc::RpcDataType::Base64: item.setBase64("b"); break;
    case XmlRpc::RpcDataType::Struct: item.setStruct(std::make_shared<XmlRpc::RpcStruct>()); break;
    case XmlRpc::RpcDataType::Array: item.setArray(std::make_shared<XmlRpc::RpcArray>()); break;
    default: item.clear(); break;
    }
}

// The nine type predicates in a fixed order, compared as one vector so a single check covers all
// of them.
std::vector<bool> typeTests(const XmlRpc::RpcItem& i) {
    return {i.isArray(), i.isBase64(), i.isBoolean(), i.isDateTime(), i.isDouble(),
            i.isError(), i.isInteger(), i.isString(), i.isStruct()};
}

// A default-constructed item already has the Double type and value 0, not None.
TEST(Item, NewItemIsTheDoubleZero) {
    XmlRpc::RpcArrayItem item;
    EXPECT_EQ(item.getDataType(), XmlRpc::RpcDataType::Double);
    EXPECT_TRUE(item.isDouble());
    EXPECT_EQ(item.getDouble(), 0.0);
}

// After clear the type is None, which no predicate reports and no getter accepts; each getter
// still raises its own type's message.
TEST(Item, ClearedItemHasNoTypeAndEveryGetterRaises) {
    XmlRpc::RpcStructItem item;
    item.setString("x");
    item.clear();
    EXPECT_EQ(item.getDataType(), XmlRpc::RpcDataType::None);
    EXPECT_EQ(typeTests(item), std::vector<bool>(9, false));
    for (const auto& g : getters())
        EXPECT_EQ(errorMessage([&] { g.call(item); }), g.message);
}

// For every settable type, the getters of that type succeed and all others raise their message
// while the item keeps its type, so a failed get never converts or clears the value.
TEST(Item, GettersOfOtherTypesRaiseAndLeaveTheValue) {
    for (XmlRpc::RpcDataType type :
         {XmlRpc::RpcDataType::Double, XmlRpc::RpcDataType::Integer, XmlRpc::RpcDataType::String,
          XmlRpc::RpcDataType::Boolean, XmlRpc::RpcDataType::DateTime, XmlRpc::RpcDataType::Base64,
          XmlRpc::RpcDataType::Struct, XmlRpc::RpcDataType::Array}) {
        XmlRpc::RpcArrayItem item;
        setTo(item, type);
        for (const auto& g : getters()) {
            if (g.type == type) {
                EXPECT_NO_THROW(g.call(item)) << g.message;
            } else {
                EXPECT_EQ(errorMessage([&] { g.call(item); }), g.message) << "type " << int(type);
                EXPECT_EQ(item.getDataType(), type);
            }
        }
    }
    // The raised error is XmlRpc::XmlRpcError, and the integer can still be read afterwards.
    XmlRpc::RpcArrayItem item;
    item.setInteger(5);
    EXPECT_THROW(item.getString(), XmlRpc::XmlRpcError);
    EXPECT_EQ(item.getInteger(), 5);
}

// setString escapes &, <, > and the double quote but not the apostrophe. setEscapedString takes
// text that is already escaped, so getString undoes exactly one level and "&amp;amp;" reads back
// as "&amp;".
TEST(Item, StringsAreStoredEscaped) {
    XmlRpc::RpcArrayItem item;
    item.setString("a&b<c>d\"e'f");
    EXPECT_EQ(item.getEscapedString(), "a&amp;b&lt;c&gt;d&quot;e'f");
    EXPECT_EQ(item.getString(), "a&b<c>d\"e'f");
    item.setEscapedString("x &lt;y&gt; &amp;amp;");
    EXPECT_EQ(item.getEscapedString(), "x &lt;y&gt; &amp;amp;");
    EXPECT_EQ(item.getString(), "x <y> &amp;");
}

TEST(Item, Base64IsStoredEncoded) {
    // 100 bytes encode to 136 characters, so the encoded text is split into lines and a CR LF is
    // expected right after the first 76 characters.
    const std::string data(100, '\x9c');
    XmlRpc::RpcArrayItem item;
    item.setBase64(data);
    EXPECT_EQ(item.getBase64(), data);
    EXPECT_EQ(item.getEncodedBase64().substr(76, 2), "\r\n");
    // Encoded text set directly is kept exactly as given and only decoded on read.
    item.setEncodedBase64("Zm9v");
    EXPECT_EQ(item.getEncodedBase64(), "Zm9v");
    EXPECT_EQ(item.getBase64(), "foo");
}

TEST(Item, ScalarsReadBackAsSet) {
    XmlRpc::RpcArrayItem item;
    // Written as a subtraction so the expression stays an int, since the literal 2147483648 on its
    // own does not fit an int; this is the lowest 32-bit value.
    item.setInteger(-2147483647 - 1);
    EXPECT_EQ(item.getInteger(), -2147483647 - 1);
    item.setDouble(-0.125);
    EXPECT_EQ(item.getDouble(), -0.125);
    item.setBoolean(false);
    EXPECT_FALSE(item.getBoolean());
    // A false value must still leave the item typed as a boolean.
    EXPECT_TRUE(item.isBoolean());
    item.setDateTime(-1.25);
    EXPECT_EQ(item.getDateTime(), -1.25);
}

// Items hold shared ownership of the structs and arrays they carry, and setting another value or
// clearing drops it.
TEST(Item, CarriesCountedReferencesAndReleasesThemOnChange) {
    auto s = std::make_shared<XmlRpc::RpcStruct>();
    auto a = std::make_shared<XmlRpc::RpcArray>();
    XmlRpc::RpcArrayItem one, two;
    one.setStruct(s);
    two.setStruct(s);
    // Three owners: the local handle s and both items.
    EXPECT_EQ(s.use_count(), 3);
    EXPECT_EQ(one.getStruct(), s);
    one.setArray(a); // the setter releases the struct
    EXPECT_EQ(s.use_count(), 2);
    EXPECT_EQ(one.getArray(), a);
    one.clear();
    two.setInteger(1);
    // Clearing one item and giving the other a scalar drops both of their references, leaving only
    // the local handles.
    EXPECT_EQ(s.use_count(), 1);
    EXPECT_EQ(a.use_count(), 1);
    {
        XmlRpc::RpcStructItem scoped;
        scoped.setArray(a);
        EXPECT_EQ(a.use_count(), 2);
    }
    // Destroying an item at the end of its scope releases its reference too.
    EXPECT_EQ(a.use_count(), 1);
}

TEST(Item, Base64StreamsAndFiles) {
    TempFolder dir;
    const std::string data("\0\x01\xfe\xff binary", 12);
    XmlRpc::RpcStructItem item;
    std::stringstream in(data);
    // Loading must read the whole stream from its start, so the expected data includes the five
    // bytes before this position.
    in.seekg(5); // read from the start whatever the position
    item.loadBase64FromStream(in);
    EXPECT_EQ(item.getBase64(), data);

    const std::string file = (dir.path / "data.bin").string();
    // A longer file exists first; reading back exactly the 12 bytes shows that the save truncates
    // it rather than overwriting in place.
    std::ofstream(file) << "old content that is longer";
    item.saveBase64ToFile(file); // replaces
    XmlRpc::RpcStructItem back;
    back.loadBase64FromFile(file);
    EXPECT_EQ(back.getBase64(), data);

    std::stringstream out("xy");
    // Saving writes at the current put position, so the data replaces "y" from position 1 and
    // extends the stream.
    out.seekp(1);
    back.saveBase64ToStream(out);
    EXPECT_EQ(out.str(), "x" + data);
}

TEST(Item, Base64StreamAndFileFailures) {
    TempFolder dir;
    XmlRpc::RpcStructItem item;
    item.setInteger(7);
    std::ostringstream out;
    EXPECT_EQ(errorMessage([&] { item.saveBase64ToStream(out); }), "Item is not a base64 type");
    // The type is checked before anything is written, so the stream stays empty and the file is
    // never created.
    EXPECT_EQ(out.str(), "");
    const auto file = dir.path / "never.bin";
    EXPECT_EQ(errorMessage([&] { item.saveBase64ToFile(file.string()); }), "Item is not a base64 type");
    EXPECT_FALSE(std::filesystem::exists(file));

    // Loading from the missing file raises a stream error and keeps the integer the item already
    // had.
    EXPECT_THROW(item.loadBase64FromFile(file.string()), Core::StreamError);
    EXPECT_EQ(item.getInteger(), 7);
    item.setBase64("x");
    // A path inside a folder that does not exist makes the save raise Core::StreamError even for a
    // base64 item.
    EXPECT_THROW(item.saveBase64ToFile((dir.path / "no" / "such.bin").string()), Core::StreamError);
}

// A struct whose fault code (matched ignoring case, here "FAULTCODE") and fault string are present
// turns a result into an Error; the code and message are copied out and the message reads back as
// it was added.
TEST(Result, FaultStructsBecomeFaults) {
    auto result = std::make_shared<XmlRpc::RpcResult>();
    auto fault = std::make_shared<XmlRpc::RpcStruct>();
    fault->addMemberInteger("FAULTCODE", 4);
    fault->addMemberString("faultString", "Too <many> params");
    result->setStruct(fault);
    EXPECT_TRUE(result->isError());
    EXPECT_EQ(result->getDataType(), XmlRpc::RpcDataType::Error);
    EXPECT_EQ(result->getErrorCode(), 4);
    EXPECT_EQ(result->getErrorMessage(), "Too <many> params");
    // The result keeps only the copied code and message, so the local handle is the struct's last
    // owner.
    EXPECT_EQ(fault.use_count(), 1); // the struct itself is not kept
    EXPECT_EQ(errorMessage([&] { result->getString(); }), "Item is not a string type");

    // Only results look for faults.
    XmlRpc::RpcArrayItem item;
    // A plain item does not look for fault fields and keeps the same struct as an ordinary struct
    // value.
    item.setStruct(fault);
    EXPECT_EQ(item.getStruct(), fault);
}

// Each case has a faultCode member, so the fault conversion is attempted and fails: the fault
// string is missing, the code is a string, or the fault string is an integer.
TEST(Result, MalformedFaultStructsRaiseAndKeepThePreviousValue) {
    struct Case {
        std::function<void(XmlRpc::RpcStruct&)> fill;
        const char* message;
    } cases[] = {
        {[](XmlRpc::RpcStruct& s) { s.addMemberInteger("faultCode", 1); }, "Key [faultString] not found"},
        {[](XmlRpc::RpcStruct& s) {
             s.addMemberString("faultCode", "1");
             s.addMemberString("faultString", "x");
         },
         "Item is not a integer type"},
        {[](XmlRpc::RpcStruct& s) {
             s.addMemberInteger("faultCode", 1);
             s.addMemberInteger("faultString", 2);
         },
         "Item is not a string type"},
    };
    for (const auto& c : cases) {
        auto result = std::make_shared<XmlRpc::RpcResult>();
        result->setInteger(9);
        auto s = std::make_shared<XmlRpc::RpcStruct>();
        c.fill(*s);
        // The message is the one raised by the struct lookup or the typed getter, and the result
        // keeps its earlier integer 9.
        EXPECT_EQ(errorMessage([&] { result->setStruct(s); }), c.message);
        EXPECT_EQ(result->getInteger(), 9);
    }
}

// A new result is not an error, so both error getters raise.
TEST(Result, SetErrorAndErrorGetters) {
    XmlRpc::RpcResultPtr result = std::make_shared<XmlRpc::RpcResult>();
    EXPECT_EQ(errorMessage([&] { result->getErrorCode(); }), "Item is not an error type");
    EXPECT_EQ(errorMessage([&] { result->getErrorMessage(); }), "Item is not an error type");
    result->setError(-3, "broken");
    EXPECT_TRUE(result->isError());
    EXPECT_EQ(result->getErrorCode(), -3);
    EXPECT_EQ(result->getErrorMessage(), "broken");
    // Setting any other value ends the error state, and the error getters raise again.
    result->setString("ok");
    EXPECT_FALSE(result->isError());
    EXPECT_THROW(result->getErrorCode(), XmlRpc::XmlRpcError);
}

// The seven add methods append in call order; the string is escaped once when added and the raw
// base64 data is encoded once, so getBase64 returns the original bytes.
TEST(Array, AddsItemsInOrderAndRaisesOnBadIndexes) {
    auto a = std::make_shared<XmlRpc::RpcArray>();
    a->addParamString("<s>");
    a->addParamInteger(1);
    a->addParamBoolean(true);
    a->addParamDouble(0.5);
    a->addParamDateTime(2.0);
    a->addParamEncodedBase64("Zm9v");
    a->addParamBase64("data"); // encoded once
    ASSERT_EQ(a->count(), 7);
    EXPECT_EQ(a->getItem(0).getEscapedString(), "&lt;s&gt;");
    EXPECT_EQ(a->getItem(1).getInteger(), 1);
    EXPECT_TRUE(a->getItem(2).getBoolean());
    EXPECT_EQ(a->getItem(3).getDouble(), 0.5);
    EXPECT_EQ(a->getItem(4).getDateTime(), 2.0);
    EXPECT_EQ(a->getItem(5).getBase64(), "foo");
    EXPECT_EQ(a->getItem(6).getBase64(), "data");

    // -1, and 7, one past the last of seven items, are out of range for reading, deleting and
    // replacing alike; the message carries the index, and the count stays 7.
    for (int bad : {-1, 7}) {
        const std::string message = "List index out of bounds (" + std::to_string(bad) + ")";
        EXPECT_EQ(errorMessage([&] { a->getItem(bad); }), message);
        EXPECT_EQ(errorMessage([&] { a->deleteAt(bad); }), message);
        EXPECT_EQ(errorMessage([&] { a->setItem(bad, std::make_unique<XmlRpc::RpcArrayItem>()); }), message);
    }
    EXPECT_THROW(a->getItem(7), Core::ListIndexError);
    EXPECT_EQ(a->count(), 7);

    // Deleting shifts later items down, so the integer added second is now at index 0.
    a->deleteAt(0);
    EXPECT_EQ(a->getItem(0).getInteger(), 1);
    auto replacement = std::make_unique<XmlRpc::RpcArrayItem>();
    replacement->setString("new");
    // setItem takes ownership of the new item in place of the one stored at that index.
    a->setItem(0, std::move(replacement));
    EXPECT_EQ(a->getItem(0).getString(), "new");
    XmlRpc::RpcArrayItem& same = a->getItem(1);
    // After the delete and the replacement, index 1 holds the boolean added third; handing the
    // array a pointer to that same item must keep it alive instead of destroying it while storing
    // it.
    a->setItem(1, std::unique_ptr<XmlRpc::RpcArrayItem>(&same)); // the same item stays, owned once
    EXPECT_TRUE(a->getItem(1).getBoolean());
    a->clear();
    EXPECT_EQ(a->count(), 0);
}

// A failed file load raises and adds no item; a stream load adds one item holding the stream's
// bytes.
TEST(Array, FailedBase64LoadsAddNothing) {
    XmlRpc::RpcArray a;
    EXPECT_THROW(a.addParamBase64FromFile("/nonexistent/vestrak.bin"), Core::StreamError);
    EXPECT_EQ(a.count(), 0);
    std::stringstream in("bytes");
    a.addParamBase64FromStream(in);
    EXPECT_EQ(a.getItem(0).getBase64(), "bytes");
}

// setError empties both the parameters and the method name.
TEST(Function, ClearKeepsOnlyTheFaultText) {
    auto f = std::make_shared<XmlRpc::RpcMethodCall>();
    f->methodName("findObject");
    f->addParamInteger(1);
    f->setError(5, "bad");
    EXPECT_EQ(f->count(), 0);
    EXPECT_EQ(f->methodName(), "");
    f->methodName("again");
    f->addParamInteger(2);
    // Calling clear through an RpcList reference still resets the method name, so the call reaches
    // the method call's own version.
    XmlRpc::RpcList& asList = *f;
    asList.clear(); // the method call's Clear, also through its base
    EXPECT_EQ(f->count(), 0);
    EXPECT_EQ(f->methodName(), "");
    // After clear the fault XML still carries the message "bad", but its code reads 0.
    EXPECT_NE(f->getFaultXml().find("<int>0</int>"), std::string::npos);
    EXPECT_NE(f->getFaultXml().find("<string>bad</string>"), std::string::npos);
}

// Keys keep insertion order, and names that differ only in case are all kept.
TEST(Struct, MembersKeepOrderAndDuplicatesAndFindTheFirstIgnoringCase) {
    auto s = std::make_shared<XmlRpc::RpcStruct>();
    s->addMemberString("error", "0");
    s->addMemberString("Error", "1");
    s->addMemberInteger("n", 3);
    s->addMemberString("\xc9t\xe9", "accents"); // "Été" in Windows-1252
    const std::vector<std::string>& keys = s->keyList();
    EXPECT_EQ(keys, (std::vector<std::string>{"error", "Error", "n", "\xc9t\xe9"}));
    // Lookups ignore case and take the first match, so "ERROR" finds "error" and
    // indexOfName("Error") returns 0, not 1.
    EXPECT_EQ(s->memberByName("ERROR").getString(), "0");
    EXPECT_EQ(s->indexOfName("Error"), 0);
    EXPECT_EQ(s->indexOfName("N"), 2);
    // The lookup succeeds with each letter's case flipped, so case folding here reaches beyond
    // ASCII for these bytes.
    EXPECT_EQ(s->memberByName("\xe9T\xc9").getString(), "accents");
    EXPECT_TRUE(s->hasMember("eRRor"));
    EXPECT_FALSE(s->hasMember("erro"));

    // Only the first matching member is removed; "Error" then becomes the first key and the match
    // for "error".
    s->deleteByName("ERROR");
    // keyList returns a reference to the struct's own list, so the reference taken earlier sees
    // the deletion.
    EXPECT_EQ(&keys, &s->keyList()); // the struct's own list, not a copy
    EXPECT_EQ(keys.front(), "Error");
    EXPECT_EQ(s->memberByName("error").getString(), "1");
}

// Each name-based call raises the same not-found message. Index 1, equal to the count, fails for
// reading, replacing and deleting. None of these calls changes the struct.
TEST(Struct, MissingNamesAndBadIndexesRaiseAndChangeNothing) {
    XmlRpc::RpcStruct s;
    s.addMemberInteger("a", 1);
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { s.memberByName("missing"); },
             [&] { s.setMemberByName("missing", std::make_unique<XmlRpc::RpcStructItem>()); },
             [&] { s.deleteByName("missing"); },
             [&] { s.indexOfName("missing"); },
         })
        EXPECT_EQ(errorMessage(call), "Key [missing] not found");
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { s.memberByIndex(1); },
             [&] { s.setMemberByIndex(1, std::make_unique<XmlRpc::RpcStructItem>()); },
             [&] { s.deleteAt(1); },
         })
        EXPECT_EQ(errorMessage(call), "List index out of bounds (1)");
    EXPECT_EQ(s.count(), 1);
    EXPECT_EQ(s.memberByIndex(0).getInteger(), 1);
}

TEST(Struct, ReplacingAMemberKeepsItsName) {
    XmlRpc::RpcStruct s;
    // addMember appends an item with the default value and returns a reference to it.
    XmlRpc::RpcStructItem& unset = s.addMember("x");
    EXPECT_EQ(unset.getDouble(), 0.0);
    auto item = std::make_unique<XmlRpc::RpcStructItem>();
    item->setString("v");
    // The replacement finds the member ignoring case, and the key keeps its original spelling "x".
    s.setMemberByName("X", std::move(item));
    EXPECT_EQ(s.keyList()[0], "x");
    EXPECT_EQ(s.memberByIndex(0).getString(), "v");
    s.clear();
    EXPECT_EQ(s.count(), 0);
    EXPECT_TRUE(s.keyList().empty());
}

// Values from text, as the response reader delivers them: the same conversion for structs and arrays.
TEST(FromText, ConvertsByTypeCodeOrAddsNothing) {
    // One row per type code and text. Integers accept leading spaces but not trailing ones, a
    // comma is not a decimal point, and "0" is a valid boolean.
    struct Case {
        int code;
        const char* text;
        XmlRpc::RpcDataType type; // RpcDataType::None: nothing is added
        const char* error; // nullptr: no error
    } cases[] = {
        {0, "2.5", XmlRpc::RpcDataType::Double, nullptr},
        {0, "-1e2", XmlRpc::RpcDataType::Double, nullptr},
        {0, "2,5", XmlRpc::RpcDataType::None, "'2,5' is not a valid floating point value"},
        {1, "  42", XmlRpc::RpcDataType::Integer, nullptr},
        {1, "abc", XmlRpc::RpcDataType::None, "'abc' is not a valid integer value"},
        {1, "42 ", XmlRpc::RpcDataType::None, "'42 ' is not a valid integer value"},
        {2, "a<b", XmlRpc::RpcDataType::String, nullptr},
        {3, "true", XmlRpc::RpcDataType::Boolean, nullptr},
        {3, "0", XmlRpc::RpcDataType::Boolean, nullptr},
        {3, "maybe", XmlRpc::RpcDataType::None, "'maybe' is not a valid boolean value"},
        {4, "20240131T13:05:09", XmlRpc::RpcDataType::DateTime, nullptr},
        {4, "20240230T13:05:09", XmlRpc::RpcDataType::None, "Invalid argument to date encode"},
        {5, "Zm9v", XmlRpc::RpcDataType::Base64, nullptr},
        {6, "x", XmlRpc::RpcDataType::None, nullptr},
        {7, "x", XmlRpc::RpcDataType::None, nullptr},
        {8, "x", XmlRpc::RpcDataType::None, nullptr},
        {9, "x", XmlRpc::RpcDataType::None, nullptr},
    };
    for (const auto& c : cases) {
        XmlRpc::RpcStruct s;
        XmlRpc::RpcArray a;
        // Codes 0 to 9 are cast straight to RpcDataType; codes 6 to 9 neither add a value nor
        // raise.
        const auto type = static_cast<XmlRpc::RpcDataType>(c.code);
        if (c.error) {
            EXPECT_EQ(errorMessage([&] { s.addMemberFromText(type, "m", c.text); }), c.error);
            EXPECT_EQ(errorMessage([&] { a.addParamFromText(type, c.text); }), c.error);
            // Failed conversions raise Core::ConversionError, and the struct and array stay empty.
            EXPECT_THROW(a.addParamFromText(type, c.text), Core::ConversionError);
        } else {
            s.addMemberFromText(type, "m", c.text);
            a.addParamFromText(type, c.text);
        }
        if (c.type == XmlRpc::RpcDataType::None) {
            EXPECT_EQ(s.count(), 0) << c.code << " " << c.text;
            EXPECT_EQ(a.count(), 0) << c.code << " " << c.text;
            continue;
        }
        ASSERT_EQ(s.count(), 1) << c.text;
        ASSERT_EQ(a.count(), 1) << c.text;
        EXPECT_EQ(s.keyList()[0], "m");
        // The same check on the struct member and the array item shows that both containers
        // convert alike.
        for (const XmlRpc::RpcItem* item : {static_cast<const XmlRpc::RpcItem*>(&s.memberByIndex(0)),
                                           static_cast<const XmlRpc::RpcItem*>(&a.getItem(0))})
            EXPECT_EQ(item->getDataType(), c.type) << c.text;
    }
    XmlRpc::RpcStruct s;
    // Boolean text is matched ignoring case.
    s.addMemberFromText(XmlRpc::RpcDataType::Boolean, "b", "TRUE");
    s.addMemberFromText(XmlRpc::RpcDataType::String, "s", "a&lt;b");
    s.addMemberFromText(XmlRpc::RpcDataType::Double, "d", "2.5");
    s.addMemberFromText(XmlRpc::RpcDataType::Base64, "e", "Zm9v\r\n");
    EXPECT_TRUE(s.memberByName("b").getBoolean());
    EXPECT_EQ(s.memberByName("s").getString(), "a&lt;b"); // stored escaped: read back as delivered
    EXPECT_EQ(s.memberByName("d").getDouble(), 2.5);
    // Base64 text is kept as delivered, trailing line break included, without being re-encoded.
    EXPECT_EQ(s.memberByName("e").getEncodedBase64(), "Zm9v\r\n");
}

// A value nested 100,000 levels deep (structs in arrays in structs) is destroyed without
// recursing once per level; with recursion this overflows the stack and the test program dies.
TEST(Lifetime, DeeplyNestedValuesAreDestroyedIteratively) {
    constexpr int depth = 100000;
    auto innermost = std::make_shared<XmlRpc::RpcStruct>();
    innermost->addMemberString("leaf", "x");
    // The weak pointer expires only when the innermost struct is destroyed, that is, once the
    // release has reached the bottom of the chain.
    std::weak_ptr<XmlRpc::RpcStruct> watch = innermost;
    XmlRpc::RpcStructPtr current = innermost;
    for (int i = 0; i < depth; ++i) {
        auto array = std::make_shared<XmlRpc::RpcArray>();
        array->addParamStruct(current);
        auto outer = std::make_shared<XmlRpc::RpcStruct>();
        outer->addMemberArray("a", array);
        current = outer;
    }
    // From here on, only the chain owns the innermost struct.
    innermost.reset();

    auto result = std::make_shared<XmlRpc::RpcResult>();
    result->setStruct(current);
    // After this reset the result is the only owner of the chain.
    current.reset();
    result->setInteger(1); // the setter releases the whole chain
    EXPECT_TRUE(watch.expired());

    // The same through a container destroyed by its last handle.
    XmlRpc::RpcArrayPtr top = std::make_shared<XmlRpc::RpcArray>();
    // A second chain of arrays nested directly in arrays, with weak watches on both ends.
    std::weak_ptr<XmlRpc::RpcArray> watchTop = top;
    XmlRpc::RpcArrayPtr chain = top;
    for (int i = 0; i < depth; ++i) {
        auto next = std::make_shared<XmlRpc::RpcArray>();
        chain->addParamArray(next);
        chain = next;
    }
    std::weak_ptr<XmlRpc::RpcArray> watchBottom = chain;
    // Dropping chain leaves the bottom array owned only by its parent; dropping top must then free
    // every level.
    chain.reset();
    top.reset();
    EXPECT_TRUE(watchTop.expired());
    EXPECT_TRUE(watchBottom.expired());
}

} // namespace
