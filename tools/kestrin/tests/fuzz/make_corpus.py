#!/usr/bin/env python3
"""Writes the seed corpus of decode_fuzz (corpus/*.msgpack): one small valid message of each
kind and a few unusual encodings the decoder accepts or refuses on purpose."""
import os
import struct

def uint(v):
    if v < 0x80: return bytes([v])
    if v < 0x100: return b"\xcc" + bytes([v])
    if v < 0x10000: return b"\xcd" + struct.pack(">H", v)
    if v < 0x100000000: return b"\xce" + struct.pack(">I", v)
    return b"\xcf" + struct.pack(">Q", v)

def s(text):
    b = text.encode() if isinstance(text, str) else text
    assert len(b) < 32
    return bytes([0xa0 | len(b)]) + b

def binv(b): return b"\xc4" + bytes([len(b)]) + b
def f64(v): return b"\xcb" + struct.pack(">d", v)
def f32(v): return b"\xca" + struct.pack(">f", v)
def arr(*items): return bytes([0x90 | len(items)]) + b"".join(items)
def mp(*entries): return bytes([0x80 | len(entries)]) + b"".join(k + v for k, v in entries)
NIL = b"\xc0"

seeds = {
    "depth": mp((s("seq"), uint(7)), (s("type"), s("depth")), (s("symbol"), s("AAPL")),
                (s("position"), uint(3)), (s("operation"), uint(1)), (s("side"), s("bid")),
                (s("price"), f64(187.25)), (s("size"), uint(300)), (s("exchange"), s("NSDQ"))),
    "trade": mp((s("type"), s("trade")), (s("seq"), uint(8)), (s("symbol"), s("AAPL")),
                (s("time"), s("09:30:00.1")), (s("price"), uint(187)), (s("size"), b"\xd0\xfb")),
    "rt_volume": mp((s("seq"), uint(9)), (s("type"), uint(2)), (s("symbol"), s("AAPL")),
                    (s("total_volume"), f64(1.5e6)), (s("vwap"), f32(187.5))),
    "contract_info": mp((s("seq"), uint(10)), (s("type"), s("contract_info")), (s("symbol"), s("AAPL")),
                        (s("long_name"), s("APPLE INC")), (s("industry"), s("Tech")),
                        (s("category"), binv(b"Computers"))),
    "snapshot": mp((s("seq"), uint(11)), (s("type"), s("snapshot")), (s("symbol"), s("MSFT")),
                   (s("bids"), arr(arr(uint(0), s("bid"), f64(410.5), uint(100), s("ARCA")),
                                   arr(uint(1), s("bid"), f64(410.25), uint(200)))),
                   (s("asks"), arr(mp((s("position"), uint(0)), (s("side"), s("ask")),
                                      (s("price"), f64(410.75)), (s("size"), uint(300)),
                                      (uint(9), NIL))))),
    "depth_status": mp((s("seq"), uint(12)), (s("type"), s("depth_status")), (s("symbol"), s("AAPL")),
                       (s("message"), s("depth restored"))),
    "luld": mp((s("seq"), uint(2**40)), (s("type"), s("luld")), (s("symbol"), s("TSLA")),
               (s("limit_up"), f64(250.5)), (s("limit_down"), f64(200.0)), (s("indicator"), NIL)),
    # integer and bin keys, an unknown nested value, an ext value
    "keys": mp((binv(b"seq"), uint(13)), (binv(b"type"), uint(0)), (uint(0), s("IBM")),
               (b"\xcc\x01", uint(2)), (b"\xcf" + struct.pack(">Q", 2), b"\xff"), (uint(3), s("ask")),
               (uint(4), f32(float("nan"))), (uint(5), uint(1)),
               (s("extra"), arr(mp((s("k"), b"\xd6\x01abcd")), NIL, b"\xc3"))),
    # refused: "seq" twice, a uint 16 key, a short row
    "dup_seq": mp((s("seq"), uint(1)), (s("seq"), uint(1)), (s("type"), s("depth"))),
    "u16_key": mp((s("seq"), uint(1)), (s("type"), s("depth")), (b"\xcd\x01\x2c", NIL)),
    "short_row": mp((s("seq"), uint(1)), (s("type"), s("snapshot")), (s("symbol"), s("X")),
                    (s("bids"), arr(arr(uint(0), s("bid"), f64(1.0)))), (s("asks"), arr())),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name + ".msgpack"), "wb") as f:
        f.write(data)
