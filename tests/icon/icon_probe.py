# Independent reader for the icon tests: Pillow (Debian's python3-pil) and the standard XML parser.
import sys
import xml.etree.ElementTree as ET

from PIL import Image

SVG = "{http://www.w3.org/2000/svg}"


def svg(path):
    root = ET.parse(path).getroot()
    stops = {g.get("id"): [(s.get("offset"), s.get("stop-color")) for s in g.iter(SVG + "stop")]
             for g in root.iter(SVG + "linearGradient")}
    text = root.find(SVG + "text").text
    print("bg", *[c for _, c in stops["bg"]])
    print("petal", *[f"{o}={c}" for o, c in stops["petal"]])
    print("text", " ".join(f"U+{ord(ch):04X}" for ch in text))


def icns(path):
    im = Image.open(path)
    print("format", im.format)
    for size in sorted(im.info["sizes"]):
        im.size = size
        im.load()
        print("image", *size, *im.size, im.mode)


def png(path):
    im = Image.open(path)
    im.load()
    print("png", im.format, im.mode, *im.size, im.info.get("bits", 8))
    px = im.load()
    w, h = im.size
    print("corner", *px[0, 0])
    print("centre", *px[w // 2, h // 2])
    # Pixels near white inside the disc (radius 280 of 1024) are the letter's.
    r = 0.25 * w
    white = total = 0
    for y in range(h):
        for x in range(w):
            if (x + 0.5 - w / 2) ** 2 + (y + 0.5 - h / 2) ** 2 < r * r:
                total += 1
                p = px[x, y]
                white += p[0] > 240 and p[1] > 240 and p[2] > 240 and p[3] > 240
    print("white_in_disc_percent", round(100.0 * white / total, 1))
    print("disc_top", *px[w // 2, int(h * 0.29)])


{"svg": svg, "icns": icns, "png": png}[sys.argv[1]](sys.argv[2])
