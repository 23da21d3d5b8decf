#!/usr/bin/python3
"""Independent reader and writer of the device parameter records, driven by page_tables.json.

A table lists a page's fields as "key|offset|type|form|directions[|step per input]": type u8, u16,
s16, u32, s32, u64, textN (N bytes), bitN, nib_lo, nib_hi; form "" one value, aN (or aN/step) an
array, an an array of the device's alarm-output count, iN/step an array of {"item": v}, rRxC rows,
wD/S/B a week of 48 half-hour slots (W: the save writes whole slots), block, rect, xywh, pointsN,
kib (a u64 shown in KiB); directions Q shown, S saved, P a secret (refused when longer than its
field). "Outer/inner" keys are members of the nested object "Outer".

decode: stdin {"page": id, "records": [hex...], "info": {"n": alarm outputs, "tv": tv system}}
        -> stdout the JSON array a query of the page answers.
edits:  stdin {"page": id, "records": [hex...], "info": {...}, "seed": s}
        -> stdout [{"key": k, "value": v, "element": e, "records": [hex...]}]: for every saved key,
           a new value and every record as the device must hold it after the save of
           [{} * e, {k: v}] (the records as a query delivered them, then edited).
"""
import json
import random
import struct
import sys
import os

TABLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page_tables.json")
WIDTH = {"u8": 1, "u16": 2, "s16": 2, "u32": 4, "s32": 4, "u64": 8}
FMT = {"u8": "<B", "u16": "<H", "s16": "<h", "u32": "<I", "s32": "<i", "u64": "<Q"}


def parse_field(text, e=0):
    cols = text.split("|")
    key, off, typ, form, d = cols[:5]
    step = int(cols[5]) if len(cols) > 5 else 0
    f = {"key": key, "off": int(off) + step * e, "type": typ, "form": form, "q": "Q" in d, "s": "S" in d,
         "secret": "P" in d}
    if typ.startswith("text"):
        f["type"], f["width"] = "text", int(typ[4:])
    elif typ.startswith("bit"):
        f["type"], f["bit"] = "bit", int(typ[3:])
    return f


def get_num(rec, off, typ):
    return struct.unpack_from(FMT[typ], rec, off)[0]


def put_num(rec, off, typ, v):
    bits = WIDTH[typ] * 8
    v &= (1 << bits) - 1
    struct.pack_into({1: "<B", 2: "<H", 4: "<I", 8: "<Q"}[WIDTH[typ]], rec, off, v)


def get_text(rec, off, width):
    raw = bytes(rec[off:off + width])
    return raw.split(b"\0", 1)[0].decode("latin-1")


def put_text(rec, off, width, s):
    b = s.encode("latin-1")[:width]
    rec[off:off + width] = b + bytes(width - len(b))


def count_of(form, info):
    count = form[1:].split("/")[0]
    return info["n"] if count == "n" else int(count)


def step_of(f):
    steps = f["form"][1:].split("/")
    if len(steps) > 1:
        return int(steps[1])
    return f.get("width") or WIDTH[f["type"]]


def entry(rec, off, f):
    if f["type"] == "text":
        return get_text(rec, off, f["width"])
    return get_num(rec, off, f["type"])


def set_entry(rec, off, f, v):
    if f["type"] == "text":
        put_text(rec, off, f["width"], v)
    else:
        put_num(rec, off, f["type"], v)


def week_params(form):
    day, slot, bit = (int(x) for x in form[1:].split("/"))
    return day, slot, bit


def decode_field(rec, f, info):
    form, off = f["form"], f["off"]
    if f["type"] == "nib_lo":
        return rec[off] & 15
    if f["type"] == "nib_hi":
        return rec[off] >> 4
    if f["type"] == "bit":
        return (rec[off] >> f["bit"]) & 1
    if form == "kib":
        return (struct.unpack_from("<Q", rec, off)[0] // 1024) & 0xFFFFFFFF
    if form == "":
        return entry(rec, off, f)
    if form in ("block", "rect", "xywh") or form.startswith("points"):
        return decode_special(rec, f)
    if form[0] in "a":
        return [entry(rec, off + i * step_of(f), f) for i in range(count_of(form, info))]
    if form[0] == "i":
        return [{"item": entry(rec, off + i * step_of(f), f)} for i in range(count_of(form, info))]
    if form[0] == "r":
        r, c = (int(x) for x in form[1:].split("x"))
        w = WIDTH[f["type"]]
        return [[entry(rec, off + (i * c + j) * w, f) for j in range(c)] for i in range(r)]
    if form[0] in "wW":
        day, slot, bit = week_params(form)
        out = []
        for d in range(7):
            n = 0
            for k in range(48):
                p = off + d * day + k * slot
                word = struct.unpack_from("<I", rec, p)[0] if slot == 4 else rec[p]
                if (word >> bit) & 1:
                    n |= 1 << k
            out.append({f["key"] + "Lo": n & 0xFFFFFFFF, f["key"] + "Hi": n >> 32})
        return out
    raise ValueError(form)


def decode_special(rec, f):
    form, off = f["form"], f["off"]
    if form == "block":
        return list(rec[off:off + 200])
    if form == "rect":
        return {"MotionNum": list(rec[off:off + 4]), "Sensitivities": list(rec[off + 36:off + 40]),
                "Rect": [dict(zip("xywh", struct.unpack_from("<4h", rec, off + 4 + 8 * k))) for k in range(4)]}
    if form.startswith("points"):
        return [dict(zip("xy", struct.unpack_from("<2H", rec, off + 4 * k))) for k in range(int(form[6:]))]
    if form == "xywh":
        return dict(zip("xywh", struct.unpack_from("<4h", rec, off)))
    raise ValueError(form)


def encode_field(rec, f, v, info):
    form, off = f["form"], f["off"]
    if f["type"] == "bit":
        rec[off] = (rec[off] & ~(1 << f["bit"]) & 0xFF) | ((v & 1) << f["bit"])
        return
    if f["type"] == "nib_lo":
        rec[off] = (rec[off] & 0xF0) | (v & 15)
        return
    if f["type"] == "nib_hi":
        rec[off] = (rec[off] & 0x0F) | ((v & 15) << 4)
        return
    if form == "":
        set_entry(rec, off, f, v)
        return
    if form in ("block", "rect", "xywh") or form.startswith("points"):
        encode_special(rec, f, v)
        return
    if form[0] in "ai":
        n = count_of(form, info)
        for i in range(n):
            p = off + i * step_of(f)
            if i < len(v):
                set_entry(rec, p, f, v[i]["item"] if form[0] == "i" else v[i])
            elif f["type"] == "text":
                put_text(rec, p, f["width"], "")
        return
    if form[0] == "r":
        r, c = (int(x) for x in form[1:].split("x"))
        w = WIDTH[f["type"]]
        for i in range(min(r, len(v))):
            for j in range(min(c, len(v[i]))):
                set_entry(rec, off + (i * c + j) * w, f, v[i][j])
        return
    if form[0] in "wW":
        day, slot, bit = week_params(form)
        for d in range(min(7, len(v))):
            n = v[d][f["key"] + "Lo"] | (v[d][f["key"] + "Hi"] << 32)
            for k in range(48):
                p = off + d * day + k * slot
                on = (n >> k) & 1
                word = struct.unpack_from("<I", rec, p)[0] if slot == 4 else rec[p]
                word = on if form[0] == "W" else (word | (1 << bit)) if on else (word & ~(1 << bit))
                if slot == 4:
                    struct.pack_into("<I", rec, p, word)
                else:
                    rec[p] = word
        return
    raise ValueError(form)


def encode_special(rec, f, v):
    form, off = f["form"], f["off"]
    if form == "block":
        for i, b in enumerate(v[:200]):
            rec[off + i] = b & 255
        return
    if form == "rect":
        rec[off:off + 4] = bytes(x & 255 for x in v["MotionNum"][:4])
        rec[off + 36:off + 40] = bytes(x & 255 for x in v["Sensitivities"][:4])
        for k, r in enumerate(v["Rect"][:4]):
            struct.pack_into("<4H", rec, off + 4 + 8 * k, *(r[c] & 0xFFFF for c in "xywh"))
        return
    if form.startswith("points"):
        for k, pt in enumerate(v[:int(form[6:])]):
            struct.pack_into("<2H", rec, off + 4 * k, pt["x"] & 0xFFFF, pt["y"] & 0xFFFF)
        return
    if form == "xywh":
        struct.pack_into("<4H", rec, off, *(v[c] & 0xFFFF for c in "xywh"))
        return
    raise ValueError(form)


def random_entry(f, rng):
    t = f["type"]
    if t == "text" and f.get("secret"):
        # A password fills its field at most: a longer one is refused.
        return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(f["width"]))
    if t == "text":
        # Longer than the field: the save keeps its first bytes, without a NUL.
        return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(f["width"] + 5))
    if t == "u32":
        return rng.randrange(0x80000000, 0x100000000)
    if t == "u64":
        return rng.randrange(1 << 63, 1 << 64)
    if t in ("s16", "s32"):
        return -rng.randrange(1, 1 << (WIDTH[t] * 8 - 1))
    if t in ("nib_lo", "nib_hi", "bit"):
        return rng.randrange(16)
    return rng.randrange(1 << (WIDTH[t] * 8))


def propose(f, info, rng):
    form = f["form"]
    if form == "":
        return random_entry(f, rng)
    if form in ("block", "rect", "xywh") or form.startswith("points"):
        return propose_special(f, rng)
    if form[0] == "a":
        return [random_entry(f, rng) for _ in range(count_of(form, info))]
    if form[0] == "i":
        return [{"item": random_entry(f, rng)} for _ in range(count_of(form, info))]
    if form[0] == "r":
        r, c = (int(x) for x in form[1:].split("x"))
        return [[random_entry(f, rng) for _ in range(c)] for _ in range(r)]
    if form[0] in "wW":
        return [{f["key"] + "Lo": rng.randrange(1 << 32), f["key"] + "Hi": rng.randrange(1 << 16)} for _ in range(7)]
    raise ValueError(form)


def propose_special(f, rng):
    form = f["form"]
    if form == "block":
        return [rng.randrange(256) for _ in range(200)]
    if form == "rect":
        return {"MotionNum": [rng.randrange(256) for _ in range(4)],
                "Sensitivities": [rng.randrange(256) for _ in range(4)],
                "Rect": [{c: rng.randrange(-32768, 32768) for c in "xywh"} for _ in range(4)]}
    if form.startswith("points"):
        return [{"x": rng.randrange(65536), "y": rng.randrange(65536)} for _ in range(int(form[6:]))]
    if form == "xywh":
        return {c: rng.randrange(-32768, 32768) for c in "xywh"}
    raise ValueError(form)


def delivered(records, size):
    """The records as the SDK hands them to a page: the first u32 set to the record size."""
    out = []
    for h in records:
        r = bytearray(bytes.fromhex(h))
        struct.pack_into("<I", r, 0, size)
        out.append(r)
    return out


def fields_of(table, e=0):
    return [parse_field(t, e) for t in table["fields"]]


def shown(f, rec):
    cond = f.get("if")
    return cond is None or rec[cond] != 0


def plain_object(table, fields, rec, info):
    return {f["key"]: decode_field(rec, f, info) for f in fields if f["q"]}


def decode_inputs(table, req):
    """Three alarm inputs per record: object a is input a // N of record a % N, without "ch"."""
    recs = delivered(req["records"], table["size"])
    n = len(recs)
    return [plain_object(table, fields_of(table, a // n), recs[a % n], req["info"]) for a in range(3 * n)]


def decode_pair(table, req):
    """Main-stream records with the alarm-stream record of the same channel as "AlarmStream"."""
    main = delivered(req["records"], table["size"])
    alarm = delivered(req["records2"], table["size"])
    out = []
    for i, rec in enumerate(main):
        o = {"ch": i, **plain_object(table, fields_of(table), rec, req["info"])}
        if i < len(alarm):
            o["AlarmStream"] = {"ch": i, **plain_object(table, fields_of(table), alarm[i], req["info"])}
        out.append(o)
    return out


def edits_special(table, req):
    rng = random.Random(req["seed"])
    info = req["info"]
    size = table["size"]
    out = []
    if table.get("inputs"):
        n = len(req["records"])
        element = n + 1
        for f in fields_of(table, element // n):
            if not f["s"]:
                continue
            recs = delivered(req["records"], size)
            value = propose(f, info, rng)
            encode_field(recs[element % n], f, value, info)
            out.append({"key": f["key"], "element": element, "body": {f["key"]: value},
                        "records": [r.hex() for r in recs]})
        return out
    for nested in (False, True):
        for f in fields_of(table):
            if not f["s"]:
                continue
            main = delivered(req["records"], size)
            alarm = delivered(req["records2"], size)
            value = propose(f, info, rng)
            encode_field((alarm if nested else main)[1], f, value, info)
            body = {"AlarmStream": {f["key"]: value}} if nested else {f["key"]: value}
            out.append({"key": f["key"] + (" in AlarmStream" if nested else ""), "element": 1, "body": body,
                        "records": [r.hex() for r in main], "records2": [r.hex() for r in alarm]})
    return out


def object_records(table, req):
    """The page's record and its companion pages' records, as the SDK delivers them."""
    recs = [(table, delivered(req["records"], table["size"])[0])]
    for comp in table.get("companions", []):
        recs.append((comp, delivered([req["companions"][str(comp["page"])]], comp["size"])[0]))
    return recs


def nest(table, o):
    """Keys written as "Outer/inner" go into the nested object "Outer"."""
    for key in [k for k in o if "/" in k]:
        outer, inner = key.split("/", 1)
        o.setdefault(outer, {})[inner] = o.pop(key)
    return o


def decode_object(table, req):
    o = {}
    for t, rec in object_records(table, req):
        o.update(plain_object(t, fields_of(t), rec, req["info"]))
    return nest(table, o)


def edits_object(table, req):
    rng = random.Random(req["seed"])
    out = []
    for index, comp in enumerate([table] + table.get("companions", [])):
        for f in fields_of(comp):
            if not f["s"]:
                continue
            recs = object_records(table, req)
            rec = recs[index][1]
            value = propose(f, req["info"], rng)
            encode_field(rec, f, value, req["info"])
            body = nest(table, {f["key"]: value})
            # Every save sets the sub-record sizes, whichever members it carries.
            for off, size in table.get("sizes", {}).values():
                struct.pack_into("<I", rec, off, size)
            body.update(table.get("with", {}).get(f["key"], {}))
            out.append({"key": f["key"], "element": 0, "body": body, "records": [recs[0][1].hex()],
                        "companions": {str(c["page"]): r.hex() for c, r in recs[1:]}})
    return out


def decode(table, req):
    if table.get("object"):
        return decode_object(table, req)
    if table.get("inputs"):
        return decode_inputs(table, req)
    if table.get("pair"):
        return decode_pair(table, req)
    info = req["info"]
    fields = fields_of(table)
    head = bytearray(bytes.fromhex(req.get("head", ""))) if table.get("head") else None
    out = []
    for i, rec in enumerate(delivered(req["records"], table["size"])):
        o = {} if table.get("noch") else {table.get("ch", "ch"): i}
        for f in fields:
            if not f["q"]:
                continue
            if f["form"] == "n" or (f["form"].startswith("an") and info["n"] == 0):
                continue
            if table.get("alarm_out_min", 0) and f["key"] == "AlarmOutManager" and info["n"] < table["alarm_out_min"]:
                continue
            if f["key"] in table.get("smart", []) and rec[136] == 0:
                continue
            src = head if f["key"] in table.get("head_keys", []) else rec
            o[f["key"]] = decode_field(src, f, info)
        if "tv" in table.get("extra", []):
            o["TvSystem"] = info["tv"]
        out.append(nest(table, o))
    return out


def edits(table, req):
    if table.get("object"):
        return edits_object(table, req)
    if table.get("inputs") or table.get("pair"):
        return edits_special(table, req)
    rng = random.Random(req["seed"])
    info = req["info"]
    size = table["size"]
    out = []
    for f in fields_of(table):
        if not f["s"]:
            continue
        if f["form"].startswith("an") and info["n"] == 0:
            continue
        recs = delivered(req["records"], size)
        head = bytearray(bytes.fromhex(req.get("head", "")))
        if head:
            struct.pack_into("<I", head, 0, len(head))
        in_head = f["key"] in table.get("head_keys", [])
        element = 0 if in_head else req.get("element", 1)
        value = propose(f, info, rng)
        target = head if in_head else recs[element]
        encode_field(target, f, value, info)
        if table.get("one"):
            struct.pack_into("<I", target, 4, 1 << element)
        if table["page"] == 520:
            # The smart-schedule byte of every saved record becomes the page's smart flag.
            flag = 1 if any(r[136] for r in delivered(req["records"], size)) else 0
            for r in recs[:element + 1]:
                r[136] = flag
        body = nest(table, {f["key"]: value})
        out.append({"key": f["key"], "element": element, "body": body, "records": [r.hex() for r in recs], "head": head.hex()})
    return out


def main():
    mode = sys.argv[1]
    req = json.load(sys.stdin)
    tables = {t["page"]: t for t in json.load(open(TABLES))}
    table = tables[req["page"]]
    json.dump(decode(table, req) if mode == "decode" else edits(table, req), sys.stdout)


if __name__ == "__main__":
    main()
