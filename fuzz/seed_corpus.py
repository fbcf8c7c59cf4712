#!/usr/bin/env python3
"""Writes the hand-made seed inputs of every fuzz target into corpus/<kind>/seed-*.

Run again after changing a seed; inputs kept for fixed faults (other names) are left alone.
"""
import json
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(kind, name, data):
    folder = os.path.join(HERE, "corpus", kind)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, "seed-" + name), "wb") as out:
        out.write(bytes(data))


def frame(code, payload=b""):
    body = bytes([code]) + bytes(payload)
    n = len(body) + 1
    return bytes([n % 256]) + body


def status_identification(head_type=0x11, unit=4):
    # 14 bytes: [len, 0x44, flags..., firmware@10, bootloader@11, head type@12, unit@13]
    payload = bytes([0x01, 0x02, 0, 0, 0, 0, 0, 0, 17, 3, head_type, unit])
    return frame(0x44, payload)


def status_block(unit=5):
    block = bytearray(70)
    block[0], block[1] = 70, 0x44
    block[2], block[3], block[4], block[5] = 0x10, 0x02, 0x05, unit
    block[34] = 1
    return bytes(block)


def eeprom_reply(offset_bytes):
    return frame(0x88, offset_bytes)


# --- head frames -----------------------------------------------------------------------
long_id = bytearray(frame(0x44, bytes(20)))
long_id[14:18] = struct.pack("<I", 0x12345678)
long_id[18:22] = struct.pack("<I", 0x12345678 ^ 0xFFFFFFFF)
put("head_frames", "identification", bytes([7]) + status_identification())
put("head_frames", "identification-long", bytes([3]) + bytes(long_id))
put("head_frames", "status-block-v5", bytes([16]) + status_block(5))
put("head_frames", "error-then-bootloader", bytes([0]) + frame(0xFF) + frame(0xF0, [3, 0x80, 0x70, 0, 0, 6]))
put("head_frames", "ack-events-battery", bytes([1]) + frame(0x55) + frame(0xAA, [1, 0, 0x40, 0x1F, 0x58, 0x1B]) + frame(0xCC, [0x34, 0x12]))
put("head_frames", "wifi-answers", bytes([9]) + frame(0xCF, [3]) + frame(0xCF, [0, 0] + list(b"HomeNet".ljust(32, b"\0")) + [0xC4, 6]))
put("head_frames", "lone-bytes", bytes([0, 1, 1, 0]))
# The top two bits of the first byte: a silence of the whole link gap after every read,
# or half and whole in turn; the false length FF is given up, the frames behind it kept.
put("head_frames", "false-length-gap", bytes([0x40 | 3]) + bytes([0xFF, 0x01, 0x02, 0x03]) + frame(0x55) + frame(0xCC, [0x50, 1, 2, 3, 4]))
put("head_frames", "false-lengths-half-gaps", bytes([0xC0 | 5]) + bytes([0xFF, 0x09, 0x02, 0x03, 0x00, 0x66]) + frame(0x55) + bytes([0x04]))

# --- head messages: head type, link kind, state, mode, then frames ----------------------
put("head_messages", "bringup-v4", bytes([0x11, 0, 1, 0]) + status_identification() + eeprom_reply(bytes(range(128))) + eeprom_reply(bytes(128)) + eeprom_reply(bytes(128)) + eeprom_reply(bytes(128)))
put("head_messages", "bringup-v5", bytes([0x33, 0, 1, 0]) + status_block(5) + eeprom_reply(bytes(128)) + eeprom_reply(bytes(128)))
put("head_messages", "tolva", bytes([0xF0, 2, 1, 0]) + status_block(7) + eeprom_reply(bytes(32)))
put("head_messages", "flash-info-pages", bytes([0x11, 0, 2, 0]) + frame(0x60, [0x00, 0x10, 0x00, 0x02, 0x42, 0x4B, 0x43]) + frame(0x66, bytes(130)[:120]) + frame(0x77, [1, 2, 3, 4]))
put("head_messages", "events-ready", bytes([0x11, 0, 2, 1]) + frame(0xAA, [1, 0, 0x40, 0x1F, 0x58, 0x1B, 0, 0]) + frame(0xAA, [2, 1]) + frame(0xBB, [0x20]) + frame(0xCC, [0x34, 0x12, 1, 2, 3]) + frame(0xAB, [1, 2, 3, 4, 5, 6]) + frame(0x55) + frame(0xFF))

# --- command envelope and parameters ----------------------------------------------------
for name, text in {
    "info-object": {"cmd": "info"},
    "info-array": ["info", {"x": 1}],
    "simconnect": {"cmd": "simconnect", "sim": "BK1", "ready": True},
    "local-only": {"cmd": "ajax", "file": "/etc/passwd"},
    "fetch": ["fetch", {"url": "http://192.0.2.1/x", "file": "a.bin"}],
    "document-post": {"cmd": "document", "post": {"open": True}, "template": {}, "data": {}},
    "unknown": {"cmd": "nosuchcommand", "password": "secret"},
    "not-a-command": [5, {}],
}.items():
    put("command_envelope", name, json.dumps(text))
for name, text in {
    "numbers": '{"addr": 16, "count": "32", "x": -5, "y": 1.5, "flags": "0x10", "data": [1,2,3]}',
    "texts": '{"sim": "BK1", "addr": "+18446744073709551615", "count": "4294967296", "x": "-2147483649"}',
    "floats": '{"x": "1e308", "y": "-.5", "count": 1e3, "flags": true, "points": [{"x": 8000, "y": 7000}]}',
    "wide": '{"addr": 18446744073709551615, "x": -9223372036854775808, "y": 9223372036854775808}',
}.items():
    put("json_params", name, text)

# --- HTTP ----------------------------------------------------------------------------
put("http_request", "get-root", "GET / HTTP/1.1\r\nHost: localhost:11711\r\n\r\n")
put("http_request", "get-test", "GET /test?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n")
put("http_request", "range", "GET /firmware/vorn/vorn.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=100-1123\r\n\r\n")
put("http_request", "range-open", "HEAD /firmware/vorn/vorn.bin HTTP/1.0\r\nRange: bytes=2900-\r\n\r\n")
put("http_request", "escaped-climb", "GET /%2e%2e/%2E%2E/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n")
put("http_request", "post-compiled", "POST /compiled HTTP/1.1\r\nHost: localhost:11711\r\nOrigin: http://localhost:11711\r\nContent-Length: 11\r\n\r\n<html></html>")
put("http_request", "post-foreign", "POST /compiled HTTP/1.1\r\nOrigin: http://evil.example\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")

# --- savebin ------------------------------------------------------------------------
put("savebin", "websocket", b"\x00savebin:layout.bin:\x01\x02\x03binary")
put("savebin", "host", b"\x01savebin:photo.jpg:\xff\xd8\xff\xe0")
put("savebin", "climb", b"\x00savebin:../../x:payload")
put("savebin", "other-kind", b"\x01getbin:name:")

# --- TCP lines ----------------------------------------------------------------------
put("tcp_lines", "two-commands", b"\x07" + b'{"cmd":"info"}\n\r\n["simulators",{}]\n{"cmd":"x"')
put("tcp_lines", "bad-json", b"\x00" + b'{"cmd":\n\xff\xfe\n{"cmd":"info"}\n')

# --- UDP ----------------------------------------------------------------------------
put("udp_datagrams", "agent-query", b"\x00?A:otherhost:" + json.dumps({"ver": 1, "port": 11772}).encode())
put("udp_datagrams", "agent-answer", b"\x00?aotherhost")
put("udp_datagrams", "own-query", b"\x01?A:fuzzhost:{}")
put("udp_datagrams", "gm-probes", b"\x00gm5?")
put("udp_datagrams", "trigger-reply", b"\x00GM\x021 Trigger One\n")
put("udp_datagrams", "trigger-utf8", b"\x00GM\x031 Abz\xc3\xbcge")

# --- Intel HEX: 8 bytes of the bootloader's information reply, then the text ----------
hexfile = (":10000000000102030405060708090A0B0C0D0E0F78\r\n"
           ":10001000101112131415161718191A1B1C1D1E1F68\r\n"
           ":04FF00001122334451\r\n"
           ":00000001FF\r\n")
put("intel_hex", "small", bytes([8, 0xF0, 1, 128, 0, 0x00, 0x70, 0]) + hexfile.encode())
put("intel_hex", "short-info", bytes([5, 0xF0, 1, 64, 0x10, 0, 0, 0]) + hexfile.replace("\r\n", "\n").encode())
put("intel_hex", "bad-checksum", bytes([8, 0xF0, 1, 128, 0, 0, 0x70, 0]) + b":10000000000102030405060708090A0B0C0D0E0F00\n")
put("intel_hex", "address-record", bytes([8, 0xF0, 1, 128, 0, 0, 0x70, 0]) + b":020000040800F2\n:00000001FF\n")

# --- SLIP ---------------------------------------------------------------------------
put("slip", "sync-answers", bytes([5]) + b"\xc0\x01\x08\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\xc0" * 3)
put("slip", "escaped", bytes([2]) + b"junk\xc0\x01\x13\x12\x00\x00\x00\x00\x00\xdb\xdc\xdb\xdd" + b"0123456789abcdef" + b"\x00\x00\xc0")
put("slip", "bad-escape", bytes([0]) + b"\xc0\x01\x02\xdb\x01\xc0\xc0\xdb\xc0")

# --- Vorn lines and calibration ------------------------------------------------------
put("vorn_lines", "mixed", bytes([13]) + b'{"ack":1}\n{"cal":"1","data":"{\\"a\\":"}\n{"cal":" 2 ","data":"1}"}\n{"cal":"3","data":""}\n{"event":"shot","x":1.5}\n')
put("vorn_lines", "unreadable", bytes([1]) + b'not json\r\n{"ack":300}\n\xff\xfe\n{"cal":"x"}\n')
put("vorn_lines", "out-of-order", bytes([64]) + b'{"cal":"2","data":"b"}\n{"cal":"1","data":"a"}\n{"cal":"2","data":"b"}\n{"cal":"3"}\n')
put("vorn_calibration", "object", json.dumps({"matrix": [[1.0, 0.5], [0.25, 2.0]], "name": "wall \u00e9 \"north\"", "x": "\\" * 7}))
put("vorn_calibration", "double-encoded", json.dumps(json.dumps({"k": [1, 2, 3] * 40})))
put("vorn_calibration", "long-escapes", json.dumps("\\\u0001" * 100 + "\u2603" * 50))

# --- provisioning -------------------------------------------------------------------
def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)

def field(number, wire, payload):
    key = varint(number << 3 | wire)
    if wire == 0:
        return key + varint(payload)
    return key + varint(len(payload)) + payload

sec0_resp = field(1, 0, 1) + field(21, 2, field(1, 0, 0))
put("provisioning", "session-answer", field(2, 0, 0) + field(10, 2, sec0_resp))
put("provisioning", "scan-result", field(1, 0, 7) + field(2, 0, 0) + field(17, 2, field(1, 2, field(1, 2, b"HomeNet") + field(2, 0, 6) + field(3, 0, 200))))
put("provisioning", "unknown-fields", field(99, 2, b"xyz") + field(1, 0, 12345))
put("provisioning", "network-entry", bytes([38, 0xCF, 1, 0]) + b"HomeNet".ljust(32, b"\0") + bytes([0xC4, 6]))

# --- relay replies and peer messages -------------------------------------------------
member = {"a1b2c3d4-0000-4000-8000-000000000003": {"host": "203.0.113.5", "port": 11800, "local": "10.0.0.7"},
          "a1b2c3d4-0000-4000-8000-000000000001": {"host": "192.0.2.10", "port": 11801}}
put("relay_reply", "exchange", b"\x11" + b"*" + json.dumps(member).encode() + b"\nC 3f9a 2002\n+6f1c2a9e 198.51.100.1 \n-\n")
put("relay_reply", "broken", b"\x00" + b"*{not json\n\n\xff\xfe\nC onlyword\nC x 99999\n+\nzzz\n")
put("peer_messages", "ping", b"\x00" + json.dumps({"from": "a1b2c3d4-0000-4000-8000-000000000001", "request": "ping"}).encode())
put("peer_messages", "p2p", b"\x01" + json.dumps({"p2p": {"cmd": "hello"}, "from": "x"}).encode())
put("peer_messages", "membership", b"\x01" + json.dumps(member).encode())
put("peer_messages", "membership-odd", b"\x00" + json.dumps({"6f1c2a9e-0b7d-4c55-9a63-3e2f8d41b7a0": {"host": "192.0.2.1", "port": 1}, "z": {"host": 5, "port": "7"}, "y": {"host": "h", "port": -1}}).encode())

# --- migration: settings, shooters, squads, cartridges, layout, pointer file -----------
settings = "[Room]\r\nWidth=4.5\r\nHeight=3\r\nWind=2\r\nRecentLayout1=Ground 1\r\nRecentLayout2=Ground 2\r\nDisplay=1\r\n"
shooters = "Name: Anna\r\nGun: Beretta\r\nBarrel 1 Choke: 3\r\nBarrel 1 POI X: 0.5\r\nBarrel 2 Load: 2\r\n'comment\r\nName: Bo\r\n"
squads = "Squad: Morning\r\nMember: Anna\r\nMember: Bo\r\n"
cartridges = "[PELLETS]\r\n2\r\n7.5\r\n8\r\n[CHOKES]\r\n3\r\nCyl\r\nIC\r\nFull\r\n"
layout = "Stand 1, 10, 20\r\nTrap A, 1, 2, 3\r\nTarget 1, 100, 45, 30\r\n"
put("migration", "folder", "\0".join([settings, shooters, squads, cartridges, layout, "C:\\ProgramData\\Brask\\V4Data\r\n"]))
put("migration", "windows-1252", b"\0".join([b"Name=J\xf6rg\r\n", b"Name: J\xf6rg\r\n", b"", b"[PELLETS]\r\nx\r\n", b"", b"D:/../../etc"]))
put("migration", "settings-only", settings)

# --- report ---------------------------------------------------------------------------
template = {"blocks": [
    {"x": 0, "y": 0, "text": "Report"},
    {"x": 500, "y": 20, "value": "score"},
    {"x": 10, "y": 50, "line": {"x": 990, "y": 50}},
    {"x": 0, "y": 100, "table": {"head": [{"x": 0, "text": "Name"}, {"x": 400, "text": "Hits"}],
                                  "row": [{"x": 0, "value": "name"}, {"x": 400, "value": "hits"}]}}]}
data = {"score": 42, "rows": [{"name": "Anna", "hits": "_L_12"}, {"name": "Bo", "hits": 9}] * 30}
put("report", "table", json.dumps({"cmd": "document", "template": template, "data": data}))
put("report", "markers", json.dumps({"template": {"blocks": [{"x": 1000, "y": 1000, "text": "_R__U_up"}, {"value": "v"}]}, "data": {"v": 4294967296}}))

# --- images ---------------------------------------------------------------------------
def png(width, height, pixels, colour_type=0):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + pixels[y * width:(y + 1) * width] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))

put("image_analysis", "grey.png", png(16, 8, bytes((x * 16 + y) % 256 for y in range(8) for x in range(16))))


def jpeg_grey(width, height, pixels, quality=75):
    """A greyscale JPEG through the system's libturbojpeg (the library the agent decodes with)."""
    import ctypes
    import ctypes.util
    tj = ctypes.CDLL(ctypes.util.find_library("turbojpeg") or "libturbojpeg.so.0")
    tj.tjInitCompress.restype = ctypes.c_void_p
    handle = ctypes.c_void_p(tj.tjInitCompress())
    out = ctypes.POINTER(ctypes.c_ubyte)()
    size = ctypes.c_ulong(0)
    buffer = (ctypes.c_ubyte * len(pixels)).from_buffer_copy(pixels)
    TJPF_GRAY, TJSAMP_GRAY = 6, 3
    if tj.tjCompress2(handle, buffer, width, 0, height, TJPF_GRAY, ctypes.byref(out), ctypes.byref(size),
                      TJSAMP_GRAY, quality, 0) != 0:
        raise RuntimeError("tjCompress2 failed")
    data = ctypes.string_at(out, size.value)
    tj.tjFree(out)
    tj.tjDestroy(handle)
    return data


# A set-up picture: a bright screen whose left and right edges lean.
W, H = 64, 48
screen = bytes(200 if (x > 10 + y // 3 and x < 54 - y // 4) else 30 for y in range(H) for x in range(W))
put("image_analysis", "setup.jpg", jpeg_grey(W, H, screen))
put("image_analysis", "noise.jpg", jpeg_grey(24, 16, bytes((x * 37 + y * 91) % 256 for y in range(16) for x in range(24)), 20))
