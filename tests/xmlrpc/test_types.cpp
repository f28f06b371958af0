// The value model: items, results and faults, arrays, method calls and structs.
#include "xmlrpc/RpcArray.h"
#include "xmlrpc/RpcMethodCall.h"
#include "xmlrpc/RpcResult.h"
#include "xmlrpc/RpcStruct.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

// Type codes print as their numbers. (Found by argument-dependent lookup, so not in the unnamed
// namespace.)
void PrintTo(RpcDataType type, std::ostream* os) {
    *os << static_cast<int>(type);
}

namespace {

template <typename F> std::string ErrorMessage(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "(no error)";
}

// One getter per type, with the message it raises on an item of another type.
struct Getter {
    RpcDataType type;
    const char* message;
    std::function<void(RpcItem&)> call;
};

const std::vector<Getter>& Getters() {
    static const std::vector<Getter> getters = {
        {RpcDataType::String, "Item is not a string type", [](RpcItem& i) { i.GetString(); }},
        {RpcDataType::String, "Item is not a string type", [](RpcItem& i) { i.GetEscapedString(); }},
        {RpcDataType::Integer, "Item is not a integer type", [](RpcItem& i) { i.GetInteger(); }},
        {RpcDataType::Double, "Item is not a double type", [](RpcItem& i) { i.GetDouble(); }},
        {RpcDataType::Boolean, "Item is not a boolean type", [](RpcItem& i) { i.GetBoolean(); }},
        {RpcDataType::DateTime, "Item is not a date type", [](RpcItem& i) { i.GetDateTime(); }},
        {RpcDataType::Base64, "Item is not a base64 type", [](RpcItem& i) { i.GetBase64(); }},
        {RpcDataType::Base64, "Item is not a base64 type", [](RpcItem& i) { i.GetEncodedBase64(); }},
        {RpcDataType::Base64, "Item is not a base64 type",
         [](RpcItem& i) {
             std::ostringstream s;
             i.SaveBase64ToStream(s);
         }},
        {RpcDataType::Array, "Item is not a array type", [](RpcItem& i) { i.GetArray(); }},
        {RpcDataType::Struct, "Item is not a struct type", [](RpcItem& i) { i.GetStruct(); }},
    };
    return getters;
}

// Sets an item to a value of the given type.
void SetTo(RpcItem& item, RpcDataType type) {
    switch (type) {
    case RpcDataType::Double: item.SetDouble(2.5); break;
    case RpcDataType::Integer: item.SetInteger(5); break;
    case RpcDataType::String: item.SetString("s"); break;
    case RpcDataType::Boolean: item.SetBoolean(true); break;
    case RpcDataType::DateTime: item.SetDateTime(45322.5); break;
    case RpcDataType::Base64: item.SetBase64("b"); break;
    case RpcDataType::Struct: item.SetStruct(std::make_shared<RpcStruct>()); break;
    case RpcDataType::Array: item.SetArray(std::make_shared<RpcArray>()); break;
    default: item.Clear(); break;
    }
}

std::vector<bool> TypeTests(const RpcItem& i) {
    return {i.IsArray(), i.IsBase64(), i.IsBoolean(), i.IsDateTime(), i.IsDouble(),
            i.IsError(), i.IsInteger(), i.IsString(), i.IsStruct()};
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/vestrak-types-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(Item, NewItemIsTheDoubleZero) {
    RpcArrayItem item;
    EXPECT_EQ(item.GetDataType(), RpcDataType::Double);
    EXPECT_TRUE(item.IsDouble());
    EXPECT_EQ(item.GetDouble(), 0.0);
}

TEST(Item, ClearedItemHasNoTypeAndEveryGetterRaises) {
    RpcStructItem item;
    item.SetString("x");
    item.Clear();
    EXPECT_EQ(item.GetDataType(), RpcDataType::None);
    EXPECT_EQ(TypeTests(item), std::vector<bool>(9, false));
    for (const auto& g : Getters())
        EXPECT_EQ(ErrorMessage([&] { g.call(item); }), g.message);
}

TEST(Item, GettersOfOtherTypesRaiseAndLeaveTheValue) {
    for (RpcDataType type : {RpcDataType::Double, RpcDataType::Integer, RpcDataType::String, RpcDataType::Boolean, RpcDataType::DateTime, RpcDataType::Base64, RpcDataType::Struct, RpcDataType::Array}) {
        RpcArrayItem item;
        SetTo(item, type);
        for (const auto& g : Getters()) {
            if (g.type == type) {
                EXPECT_NO_THROW(g.call(item)) << g.message;
            } else {
                EXPECT_EQ(ErrorMessage([&] { g.call(item); }), g.message) << "type " << int(type);
                EXPECT_EQ(item.GetDataType(), type);
            }
        }
    }
    RpcArrayItem item;
    item.SetInteger(5);
    EXPECT_THROW(item.GetString(), XmlRpcError);
    EXPECT_EQ(item.GetInteger(), 5);
}

TEST(Item, StringsAreStoredEscaped) {
    RpcArrayItem item;
    item.SetString("a&b<c>d\"e'f");
    EXPECT_EQ(item.GetEscapedString(), "a&amp;b&lt;c&gt;d&quot;e'f");
    EXPECT_EQ(item.GetString(), "a&b<c>d\"e'f");
    item.SetEscapedString("x &lt;y&gt; &amp;amp;");
    EXPECT_EQ(item.GetEscapedString(), "x &lt;y&gt; &amp;amp;");
    EXPECT_EQ(item.GetString(), "x <y> &amp;");
}

TEST(Item, Base64IsStoredEncoded) {
    const std::string data(100, '\x9c');
    RpcArrayItem item;
    item.SetBase64(data);
    EXPECT_EQ(item.GetBase64(), data);
    EXPECT_EQ(item.GetEncodedBase64().substr(76, 2), "\r\n");
    item.SetEncodedBase64("Zm9v");
    EXPECT_EQ(item.GetEncodedBase64(), "Zm9v");
    EXPECT_EQ(item.GetBase64(), "foo");
}

TEST(Item, ScalarsReadBackAsSet) {
    RpcArrayItem item;
    item.SetInteger(-2147483647 - 1);
    EXPECT_EQ(item.GetInteger(), -2147483647 - 1);
    item.SetDouble(-0.125);
    EXPECT_EQ(item.GetDouble(), -0.125);
    item.SetBoolean(false);
    EXPECT_FALSE(item.GetBoolean());
    EXPECT_TRUE(item.IsBoolean());
    item.SetDateTime(-1.25);
    EXPECT_EQ(item.GetDateTime(), -1.25);
}

TEST(Item, CarriesCountedReferencesAndReleasesThemOnChange) {
    auto s = std::make_shared<RpcStruct>();
    auto a = std::make_shared<RpcArray>();
    RpcArrayItem one, two;
    one.SetStruct(s);
    two.SetStruct(s);
    EXPECT_EQ(s.use_count(), 3);
    EXPECT_EQ(one.GetStruct(), s);
    one.SetArray(a); // the setter releases the struct
    EXPECT_EQ(s.use_count(), 2);
    EXPECT_EQ(one.GetArray(), a);
    one.Clear();
    two.SetInteger(1);
    EXPECT_EQ(s.use_count(), 1);
    EXPECT_EQ(a.use_count(), 1);
    {
        RpcStructItem scoped;
        scoped.SetArray(a);
        EXPECT_EQ(a.use_count(), 2);
    }
    EXPECT_EQ(a.use_count(), 1);
}

TEST(Item, Base64StreamsAndFiles) {
    TempDir dir;
    const std::string data("\0\x01\xfe\xff binary", 12);
    RpcStructItem item;
    std::stringstream in(data);
    in.seekg(5); // read from the start whatever the position
    item.LoadBase64FromStream(in);
    EXPECT_EQ(item.GetBase64(), data);

    const std::string file = (dir.path / "data.bin").string();
    std::ofstream(file) << "old content that is longer";
    item.SaveBase64ToFile(file); // replaces
    RpcStructItem back;
    back.LoadBase64FromFile(file);
    EXPECT_EQ(back.GetBase64(), data);

    std::stringstream out("xy");
    out.seekp(1);
    back.SaveBase64ToStream(out);
    EXPECT_EQ(out.str(), "x" + data);
}

TEST(Item, Base64StreamAndFileFailures) {
    TempDir dir;
    RpcStructItem item;
    item.SetInteger(7);
    std::ostringstream out;
    EXPECT_EQ(ErrorMessage([&] { item.SaveBase64ToStream(out); }), "Item is not a base64 type");
    EXPECT_EQ(out.str(), "");
    const auto file = dir.path / "never.bin";
    EXPECT_EQ(ErrorMessage([&] { item.SaveBase64ToFile(file.string()); }), "Item is not a base64 type");
    EXPECT_FALSE(std::filesystem::exists(file));

    EXPECT_THROW(item.LoadBase64FromFile(file.string()), StreamError);
    EXPECT_EQ(item.GetInteger(), 7);
    item.SetBase64("x");
    EXPECT_THROW(item.SaveBase64ToFile((dir.path / "no" / "such.bin").string()), StreamError);
}

TEST(Result, FaultStructsBecomeFaults) {
    auto result = std::make_shared<RpcResult>();
    auto fault = std::make_shared<RpcStruct>();
    fault->AddMemberInteger("FAULTCODE", 4);
    fault->AddMemberString("faultString", "Too <many> params");
    result->SetStruct(fault);
    EXPECT_TRUE(result->IsError());
    EXPECT_EQ(result->GetDataType(), RpcDataType::Error);
    EXPECT_EQ(result->GetErrorCode(), 4);
    EXPECT_EQ(result->GetErrorMessage(), "Too <many> params");
    EXPECT_EQ(fault.use_count(), 1); // the struct itself is not kept
    EXPECT_EQ(ErrorMessage([&] { result->GetString(); }), "Item is not a string type");

    // Only results look for faults.
    RpcArrayItem item;
    item.SetStruct(fault);
    EXPECT_EQ(item.GetStruct(), fault);
}

TEST(Result, MalformedFaultStructsRaiseAndKeepThePreviousValue) {
    struct Case {
        std::function<void(RpcStruct&)> fill;
        const char* message;
    } cases[] = {
        {[](RpcStruct& s) { s.AddMemberInteger("faultCode", 1); }, "Key [faultString] not found"},
        {[](RpcStruct& s) {
             s.AddMemberString("faultCode", "1");
             s.AddMemberString("faultString", "x");
         },
         "Item is not a integer type"},
        {[](RpcStruct& s) {
             s.AddMemberInteger("faultCode", 1);
             s.AddMemberInteger("faultString", 2);
         },
         "Item is not a string type"},
    };
    for (const auto& c : cases) {
        auto result = std::make_shared<RpcResult>();
        result->SetInteger(9);
        auto s = std::make_shared<RpcStruct>();
        c.fill(*s);
        EXPECT_EQ(ErrorMessage([&] { result->SetStruct(s); }), c.message);
        EXPECT_EQ(result->GetInteger(), 9);
    }
}

TEST(Result, SetErrorAndErrorGetters) {
    RpcResultPtr result = std::make_shared<RpcResult>();
    EXPECT_EQ(ErrorMessage([&] { result->GetErrorCode(); }), "Item is not an error type");
    EXPECT_EQ(ErrorMessage([&] { result->GetErrorMessage(); }), "Item is not an error type");
    result->SetError(-3, "broken");
    EXPECT_TRUE(result->IsError());
    EXPECT_EQ(result->GetErrorCode(), -3);
    EXPECT_EQ(result->GetErrorMessage(), "broken");
    result->SetString("ok");
    EXPECT_FALSE(result->IsError());
    EXPECT_THROW(result->GetErrorCode(), XmlRpcError);
}

TEST(Array, AddsItemsInOrderAndRaisesOnBadIndexes) {
    auto a = std::make_shared<RpcArray>();
    a->AddParamString("<s>");
    a->AddParamInteger(1);
    a->AddParamBoolean(true);
    a->AddParamDouble(0.5);
    a->AddParamDateTime(2.0);
    a->AddParamEncodedBase64("Zm9v");
    a->AddParamBase64("data"); // encoded once
    ASSERT_EQ(a->Count(), 7);
    EXPECT_EQ(a->GetItem(0).GetEscapedString(), "&lt;s&gt;");
    EXPECT_EQ(a->GetItem(1).GetInteger(), 1);
    EXPECT_TRUE(a->GetItem(2).GetBoolean());
    EXPECT_EQ(a->GetItem(3).GetDouble(), 0.5);
    EXPECT_EQ(a->GetItem(4).GetDateTime(), 2.0);
    EXPECT_EQ(a->GetItem(5).GetBase64(), "foo");
    EXPECT_EQ(a->GetItem(6).GetBase64(), "data");

    for (int bad : {-1, 7}) {
        const std::string message = "List index out of bounds (" + std::to_string(bad) + ")";
        EXPECT_EQ(ErrorMessage([&] { a->GetItem(bad); }), message);
        EXPECT_EQ(ErrorMessage([&] { a->Delete(bad); }), message);
        EXPECT_EQ(ErrorMessage([&] { a->SetItem(bad, std::make_unique<RpcArrayItem>()); }), message);
    }
    EXPECT_THROW(a->GetItem(7), ListIndexError);
    EXPECT_EQ(a->Count(), 7);

    a->Delete(0);
    EXPECT_EQ(a->GetItem(0).GetInteger(), 1);
    auto replacement = std::make_unique<RpcArrayItem>();
    replacement->SetString("new");
    a->SetItem(0, std::move(replacement));
    EXPECT_EQ(a->GetItem(0).GetString(), "new");
    RpcArrayItem& same = a->GetItem(1);
    a->SetItem(1, std::unique_ptr<RpcArrayItem>(&same)); // the same item stays, owned once
    EXPECT_TRUE(a->GetItem(1).GetBoolean());
    a->Clear();
    EXPECT_EQ(a->Count(), 0);
}

TEST(Array, FailedBase64LoadsAddNothing) {
    RpcArray a;
    EXPECT_THROW(a.AddParamBase64FromFile("/nonexistent/vestrak.bin"), StreamError);
    EXPECT_EQ(a.Count(), 0);
    std::stringstream in("bytes");
    a.AddParamBase64FromStream(in);
    EXPECT_EQ(a.GetItem(0).GetBase64(), "bytes");
}

TEST(Function, ClearKeepsOnlyTheFaultText) {
    auto f = std::make_shared<RpcMethodCall>();
    f->MethodName("findObject");
    f->AddParamInteger(1);
    f->SetError(5, "bad");
    EXPECT_EQ(f->Count(), 0);
    EXPECT_EQ(f->MethodName(), "");
    f->MethodName("again");
    f->AddParamInteger(2);
    RpcList& asList = *f;
    asList.Clear(); // the method call's Clear, also through its base
    EXPECT_EQ(f->Count(), 0);
    EXPECT_EQ(f->MethodName(), "");
    EXPECT_NE(f->GetFaultXml().find("<int>0</int>"), std::string::npos);
    EXPECT_NE(f->GetFaultXml().find("<string>bad</string>"), std::string::npos);
}

TEST(Struct, MembersKeepOrderAndDuplicatesAndFindTheFirstIgnoringCase) {
    auto s = std::make_shared<RpcStruct>();
    s->AddMemberString("error", "0");
    s->AddMemberString("Error", "1");
    s->AddMemberInteger("n", 3);
    s->AddMemberString("\xc9t\xe9", "accents"); // "Été" in Windows-1252
    const std::vector<std::string>& keys = s->KeyList();
    EXPECT_EQ(keys, (std::vector<std::string>{"error", "Error", "n", "\xc9t\xe9"}));
    EXPECT_EQ(s->MemberByName("ERROR").GetString(), "0");
    EXPECT_EQ(s->IndexOfName("Error"), 0);
    EXPECT_EQ(s->IndexOfName("N"), 2);
    EXPECT_EQ(s->MemberByName("\xe9T\xc9").GetString(), "accents");
    EXPECT_TRUE(s->HasMember("eRRor"));
    EXPECT_FALSE(s->HasMember("erro"));

    s->DeleteByName("ERROR");
    EXPECT_EQ(&keys, &s->KeyList()); // the struct's own list, not a copy
    EXPECT_EQ(keys.front(), "Error");
    EXPECT_EQ(s->MemberByName("error").GetString(), "1");
}

TEST(Struct, MissingNamesAndBadIndexesRaiseAndChangeNothing) {
    RpcStruct s;
    s.AddMemberInteger("a", 1);
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { s.MemberByName("missing"); },
             [&] { s.SetMemberByName("missing", std::make_unique<RpcStructItem>()); },
             [&] { s.DeleteByName("missing"); },
             [&] { s.IndexOfName("missing"); },
         })
        EXPECT_EQ(ErrorMessage(call), "Key [missing] not found");
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { s.MemberByIndex(1); },
             [&] { s.SetMemberByIndex(1, std::make_unique<RpcStructItem>()); },
             [&] { s.Delete(1); },
         })
        EXPECT_EQ(ErrorMessage(call), "List index out of bounds (1)");
    EXPECT_EQ(s.Count(), 1);
    EXPECT_EQ(s.MemberByIndex(0).GetInteger(), 1);
}

TEST(Struct, ReplacingAMemberKeepsItsName) {
    RpcStruct s;
    RpcStructItem& unset = s.AddMember("x");
    EXPECT_EQ(unset.GetDouble(), 0.0);
    auto item = std::make_unique<RpcStructItem>();
    item->SetString("v");
    s.SetMemberByName("X", std::move(item));
    EXPECT_EQ(s.KeyList()[0], "x");
    EXPECT_EQ(s.MemberByIndex(0).GetString(), "v");
    s.Clear();
    EXPECT_EQ(s.Count(), 0);
    EXPECT_TRUE(s.KeyList().empty());
}

// Values from text, as the response reader delivers them: the same conversion for structs and arrays.
TEST(FromText, ConvertsByTypeCodeOrAddsNothing) {
    struct Case {
        int code;
        const char* text;
        RpcDataType type; // RpcDataType::None: nothing is added
        const char* error; // nullptr: no error
    } cases[] = {
        {0, "2.5", RpcDataType::Double, nullptr},
        {0, "-1e2", RpcDataType::Double, nullptr},
        {0, "2,5", RpcDataType::None, "'2,5' is not a valid floating point value"},
        {1, "  42", RpcDataType::Integer, nullptr},
        {1, "abc", RpcDataType::None, "'abc' is not a valid integer value"},
        {1, "42 ", RpcDataType::None, "'42 ' is not a valid integer value"},
        {2, "a<b", RpcDataType::String, nullptr},
        {3, "true", RpcDataType::Boolean, nullptr},
        {3, "0", RpcDataType::Boolean, nullptr},
        {3, "maybe", RpcDataType::None, "'maybe' is not a valid boolean value"},
        {4, "20240131T13:05:09", RpcDataType::DateTime, nullptr},
        {4, "20240230T13:05:09", RpcDataType::None, "Invalid argument to date encode"},
        {5, "Zm9v", RpcDataType::Base64, nullptr},
        {6, "x", RpcDataType::None, nullptr},
        {7, "x", RpcDataType::None, nullptr},
        {8, "x", RpcDataType::None, nullptr},
        {9, "x", RpcDataType::None, nullptr},
    };
    for (const auto& c : cases) {
        RpcStruct s;
        RpcArray a;
        const auto type = static_cast<RpcDataType>(c.code);
        if (c.error) {
            EXPECT_EQ(ErrorMessage([&] { s.AddMemberFromText(type, "m", c.text); }), c.error);
            EXPECT_EQ(ErrorMessage([&] { a.AddParamFromText(type, c.text); }), c.error);
            EXPECT_THROW(a.AddParamFromText(type, c.text), ConversionError);
        } else {
            s.AddMemberFromText(type, "m", c.text);
            a.AddParamFromText(type, c.text);
        }
        if (c.type == RpcDataType::None) {
            EXPECT_EQ(s.Count(), 0) << c.code << " " << c.text;
            EXPECT_EQ(a.Count(), 0) << c.code << " " << c.text;
            continue;
        }
        ASSERT_EQ(s.Count(), 1) << c.text;
        ASSERT_EQ(a.Count(), 1) << c.text;
        EXPECT_EQ(s.KeyList()[0], "m");
        for (const RpcItem* item : {static_cast<const RpcItem*>(&s.MemberByIndex(0)),
                                           static_cast<const RpcItem*>(&a.GetItem(0))})
            EXPECT_EQ(item->GetDataType(), c.type) << c.text;
    }
    RpcStruct s;
    s.AddMemberFromText(RpcDataType::Boolean, "b", "TRUE");
    s.AddMemberFromText(RpcDataType::String, "s", "a&lt;b");
    s.AddMemberFromText(RpcDataType::Double, "d", "2.5");
    s.AddMemberFromText(RpcDataType::Base64, "e", "Zm9v\r\n");
    EXPECT_TRUE(s.MemberByName("b").GetBoolean());
    EXPECT_EQ(s.MemberByName("s").GetString(), "a&lt;b"); // stored escaped: read back as delivered
    EXPECT_EQ(s.MemberByName("d").GetDouble(), 2.5);
    EXPECT_EQ(s.MemberByName("e").GetEncodedBase64(), "Zm9v\r\n");
}

// A value nested 100,000 levels deep (structs in arrays in structs) is destroyed without
// recursing once per level; with recursion this overflows the stack and the test program dies.
TEST(Lifetime, DeeplyNestedValuesAreDestroyedIteratively) {
    constexpr int Depth = 100000;
    auto innermost = std::make_shared<RpcStruct>();
    innermost->AddMemberString("leaf", "x");
    std::weak_ptr<RpcStruct> watch = innermost;
    RpcStructPtr current = innermost;
    for (int i = 0; i < Depth; ++i) {
        auto array = std::make_shared<RpcArray>();
        array->AddParamStruct(current);
        auto outer = std::make_shared<RpcStruct>();
        outer->AddMemberArray("a", array);
        current = outer;
    }
    innermost.reset();

    auto result = std::make_shared<RpcResult>();
    result->SetStruct(current);
    current.reset();
    result->SetInteger(1); // the setter releases the whole chain
    EXPECT_TRUE(watch.expired());

    // The same through a container destroyed by its last handle.
    RpcArrayPtr top = std::make_shared<RpcArray>();
    std::weak_ptr<RpcArray> watchTop = top;
    RpcArrayPtr chain = top;
    for (int i = 0; i < Depth; ++i) {
        auto next = std::make_shared<RpcArray>();
        chain->AddParamArray(next);
        chain = next;
    }
    std::weak_ptr<RpcArray> watchBottom = chain;
    chain.reset();
    top.reset();
    EXPECT_TRUE(watchTop.expired());
    EXPECT_TRUE(watchBottom.expired());
}

} // namespace
