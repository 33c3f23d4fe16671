"""Reads the gateway's WMTS with OWSLib (Debian's python3-owslib) and tells,
as JSON on standard output, what OWSLib made of it: the layers, the tile
matrix set, and for each tile asked for (LAYER/Z/X/Y on the command line)
the SHA-1 of the bytes that GetTile gave by KVP and by the layer's RESTful
ResourceURL.

    python3 owslib_wmts_check.py http://127.0.0.1:PORT demo/17/79152/40835 ...
"""
import hashlib
import json
import sys
import urllib.request

from owslib.wmts import WebMapTileService


def main():
    base, tiles = sys.argv[1], sys.argv[2:]
    wmts = WebMapTileService(base + '/wmts')
    out = {
        'identification': {'type': wmts.identification.type, 'version': wmts.identification.version, 'title': wmts.identification.title},
        'layers': {},
        'matrixSets': {},
        'tiles': [],
    }
    for name, layer in wmts.contents.items():
        out['layers'][name] = {
            'title': layer.title,
            'bbox': list(layer.boundingBoxWGS84) if layer.boundingBoxWGS84 else None,
            'styles': list(layer.styles.keys()),
            'formats': list(layer.formats),
            'matrixSets': list(layer.tilematrixsetlinks.keys()),
            'limits': {
                z: [lim.mintilerow, lim.maxtilerow, lim.mintilecol, lim.maxtilecol]
                for z, lim in layer.tilematrixsetlinks['GoogleMapsCompatible'].tilematrixlimits.items()
            },
            'resourceUrls': [u['template'] for u in layer.resourceURLs if u['resourceType'] == 'tile'],
        }
    for name, tms in wmts.tilematrixsets.items():
        out['matrixSets'][name] = {
            'crs': tms.crs,
            'matrices': {
                z: {
                    'scale': m.scaledenominator,
                    'topLeft': list(m.topleftcorner),
                    'tile': [m.tilewidth, m.tileheight],
                    'size': [m.matrixwidth, m.matrixheight],
                }
                for z, m in tms.tilematrix.items()
            },
        }
    for tile in tiles:
        layer, z, x, y = tile.split('/')
        kvp = wmts.gettile(layer=layer, tilematrixset='GoogleMapsCompatible', tilematrix=z, row=int(y), column=int(x), format='image/png')
        kvp_bytes = kvp.read()
        rest_url = wmts.buildTileResource(layer=layer, tilematrixset='GoogleMapsCompatible', tilematrix=z, row=int(y), column=int(x))
        with urllib.request.urlopen(rest_url, timeout=30) as response:
            rest_bytes = response.read()
        out['tiles'].append({
            'tile': tile,
            'kvp': hashlib.sha1(kvp_bytes).hexdigest(),
            'kvpType': kvp.info()['Content-Type'],
            'rest': hashlib.sha1(rest_bytes).hexdigest(),
            'restUrl': rest_url,
        })
    json.dump(out, sys.stdout)


main()
