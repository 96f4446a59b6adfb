/*
 * Checks the Ethernet and ARP helpers the TAP relay is built on. parseEthernetFrame splits a frame
 * into its MACs, its EtherType and a payload view into the caller's buffer. parseARP accepts only
 * Ethernet/IPv4 ARP and gives a fixed message for each rejection. buildARPReply writes a 28-byte
 * reply from addresses given in 4- or 16-byte form, and ethernetFrame and formatMAC write frames
 * and dash-separated MAC text. A built reply is parsed back, so the builder and the parser must
 * agree on the layout.
 */
#include "relay/tap_ethernet.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

Bytes arpBody(uint16_t hwType, uint16_t protoType, uint8_t hwLen, uint8_t protoLen,
              uint16_t opcode) {
    Bytes b{static_cast<uint8_t>(hwType >> 8),
            static_cast<uint8_t>(hwType),
            static_cast<uint8_t>(protoType >> 8),
            static_cast<uint8_t>(protoType),
            hwLen,
            protoLen,
            static_cast<uint8_t>(opcode >> 8),
            static_cast<uint8_t>(opcode)};
    const Bytes addresses{0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 192, 168, 200, 1,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 192, 168, 200, 254};
    b.insert(b.end(), addresses.begin(), addresses.end());
    return b;
}

TEST(TapEthernet, ParsesFramesAndKeepsThePaddingInThePayload) {
    struct Case {
        size_t length;
        const char* error;  // empty: parses with length - 14 payload bytes
    };
    // Lengths 0 and 13 fall short of the 14-byte header. 14 gives an empty payload. 60, the
    // minimum Ethernet frame, leaves 46 bytes of 0xAA fill that must stay in the payload rather
    // than be trimmed.
    const Case cases[] = {{0, "ethernet frame too short (0 bytes)"},
                          {13, "ethernet frame too short (13 bytes)"},
                          {14, ""},
                          {60, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes frame(c.length, 0xAA);
        if (c.length >= 14) {
            // Destination 01..06, source 0A..0F, and EtherType bytes 08 06, which the checks below
            // expect to read back as ethTypeARP.
            const Bytes header{1, 2, 3, 4, 5, 6, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x08, 0x06};
            std::copy(header.begin(), header.end(), frame.begin());
        }
        auto parsed = parseEthernetFrame(frame);
        // An empty error string marks a case that must parse; *c.error tests only its first
        // character.
        if (*c.error) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(parsed->dst, (MacAddr{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(parsed->src, (MacAddr{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
        EXPECT_EQ(parsed->etherType, ethTypeARP);
        EXPECT_EQ(parsed->payload.size(), c.length - 14);
        if (!parsed->payload.empty()) {
            EXPECT_EQ(parsed->payload.data(), frame.data() + 14);  // a view, not a copy
        }
    }
}

TEST(TapEthernet, RejectsARPThatIsNotEthernetIPv4) {
    struct Case {
        const char* name;
        Bytes body;
        const char* error;
    };
    // arpBody gives 28 bytes, so resizing to 46 appends 18 zero bytes that parseARP has to ignore
    // while still reading every address field.
    Bytes padded = arpBody(1, 0x0800, 6, 4, 1);
    padded.resize(46, 0);  // the minimum frame's padding rides along
    // 27 bytes is one short of a full packet. The messages print the hardware type in decimal and
    // the protocol type as lowercase four-digit hex, and the length case names both lengths.
    const Case cases[] = {
        {"short", Bytes(27, 0), "ARP packet too short (27 bytes)"},
        {"empty", Bytes{}, "ARP packet too short (0 bytes)"},
        {"token ring", arpBody(6, 0x0800, 6, 4, 1),
         "ARP for non-Ethernet/IPv4 (hwType=6 protoType=0x0800)"},
        {"IPv6 protocol", arpBody(1, 0x86DD, 6, 4, 1),
         "ARP for non-Ethernet/IPv4 (hwType=1 protoType=0x86dd)"},
        {"long hardware address", arpBody(1, 0x0800, 8, 4, 1),
         "ARP with unexpected address lengths (hw=8 proto=4)"},
        {"long protocol address", arpBody(1, 0x0800, 6, 16, 1),
         "ARP with unexpected address lengths (hw=6 proto=16)"},
        {"padded request", padded, ""},
        {"reply", arpBody(1, 0x0800, 6, 4, 2), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseARP(c.body);
        if (*c.error) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(parsed->hwType, 1);
        EXPECT_EQ(parsed->protoType, 0x0800);
        // The opcode is whatever the body carried at offsets 6-7, so the request (1) and the reply
        // (2) both come back unchanged.
        EXPECT_EQ(parsed->opcode, be16(c.body, 6));
        EXPECT_EQ(parsed->senderMAC, (MacAddr{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}));
        EXPECT_EQ(parsed->senderIP, (IPv4Bytes{192, 168, 200, 1}));
        EXPECT_EQ(parsed->targetMAC, MacAddr{});
        EXPECT_EQ(parsed->targetIP, (IPv4Bytes{192, 168, 200, 254}));
    }
}

TEST(TapEthernet, BuildsARPRepliesFromEveryAddressForm) {
    const MacAddr sender{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const MacAddr target{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    const Bytes four{192, 168, 200, 254};
    const Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 200, 1};
    const Bytes v6(16, 0x20);  // not IPv4 at all

    const Bytes reply = buildARPReply(sender, four, target, mapped);
    // Header 0x0001/0x0800, lengths 6 and 4, opcode 2, then the sender MAC, the sender IP from the
    // 4-byte form, the target MAC, and the target IP from the mapped form's tail.
    const Bytes expected{0x00, 0x01, 0x08, 0x00, 6,   4,   0x00, 0x02, 0x02, 0x11,
                         0x22, 0x33, 0x44, 0x55, 192, 168, 200,  254,  0x52, 0x54,
                         0x00, 0x12, 0x34, 0x56, 192, 168, 200,  1};
    EXPECT_EQ(reply, expected);

    // A 16-byte address that is not IPv4-mapped, and a 3-byte one, both yield zeros: the sender IP
    // at offsets 14-17 and the target IP at 24-27. The packet still has its full length.
    const Bytes zeroed = buildARPReply(sender, v6, target, Bytes{1, 2, 3});
    ASSERT_EQ(zeroed.size(), arpPacketLen);
    EXPECT_EQ(Bytes(zeroed.begin() + 14, zeroed.begin() + 18), Bytes(4, 0));
    EXPECT_EQ(Bytes(zeroed.begin() + 24, zeroed.end()), Bytes(4, 0));

    // Round trip: the reply just built must pass parseARP with the fields it was given.
    auto back = parseARP(reply);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->opcode, arpOpcodeReply);
    EXPECT_EQ(back->senderMAC, sender);
    EXPECT_EQ(back->targetIP, (IPv4Bytes{192, 168, 200, 1}));
}

TEST(TapEthernet, WritesFramesAndMACs) {
    const Bytes payload{0x45, 0x00};
    const Bytes frame = ethernetFrame(ethBroadcastMAC, tapGatewayMAC, ethTypeIPv4, payload);
    const Bytes expected{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00,
                         0x5E, 0x00, 0x00, 0x01, 0x08, 0x00, 0x45, 0x00};
    EXPECT_EQ(frame, expected);
    // With an empty payload the frame is exactly the 14-byte header; no padding to the 60-byte
    // minimum is added.
    EXPECT_EQ(ethernetFrame(tapGatewayMAC, tapGatewayMAC, ethTypeARP, {}).size(), ethHeaderLen);

    // Upper-case hex, two digits per byte with leading zeros kept, joined by dashes.
    EXPECT_EQ(formatMAC(tapGatewayMAC), "02-00-5E-00-00-01");
    EXPECT_EQ(formatMAC(MacAddr{0xAB, 0xCD, 0xEF, 0x0A, 0x00, 0xFF}), "AB-CD-EF-0A-00-FF");
}

}  // namespace
}  // namespace veltrano
