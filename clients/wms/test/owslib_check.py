"""The gateway through OWSLib, a WMS client of its own: capabilities,
pictures in each format (decoded by GDAL), feature info and exceptions.

    python3 owslib_check.py http://127.0.0.1:PORT/wms
"""
import json
import subprocess
import sys
import tempfile
import unittest

from owslib.util import ServiceException
from owslib.wms import WebMapService

BASE = sys.argv.pop(1)
CRS = 'EPSG:32637'
# A square window at the south-west of the demo town around Ленина, 5
# (northing 6200117.5, easting 400065).
WINDOW = (400015, 6200067.5, 400115, 6200167.5)


def decoded(data, suffix):
    """Size and band count of a picture as GDAL reads it."""
    with tempfile.NamedTemporaryFile(suffix=suffix) as f:
        f.write(data)
        f.flush()
        info = json.loads(subprocess.run(['gdalinfo', '-json', f.name], check=True, capture_output=True).stdout)
    return info['size'], len(info['bands']), info['driverShortName']


class Gateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wms = WebMapService(BASE, version='1.3.0')

    def test_contents(self):
        self.assertEqual(self.wms.identification.type, 'WMS')
        self.assertEqual(self.wms.version, '1.3.0')
        self.assertEqual(sorted(self.wms.contents), ['demo', 'demo:roads', 'demo:town'])
        town = self.wms['demo:town']
        self.assertEqual(town.title, 'Город')
        self.assertEqual(town.parent.name, 'demo')
        demo = self.wms['demo']
        self.assertIn(CRS, demo.crsOptions)
        self.assertIn(CRS, town.crsOptions)  # inherited
        box = [b for b in demo.crs_list if b[4] == CRS][0]
        self.assertEqual(box[:4], (400000.0, 6200000.0, 401275.0, 6204000.0))
        west, south, east, north = demo.boundingBoxWGS84
        self.assertTrue(37.39 < west < east < 37.43 and 55.93 < south < north < 55.98)
        self.assertEqual(demo.queryable, 1)
        ops = [op.name for op in self.wms.operations]
        self.assertEqual(sorted(ops), ['GetCapabilities', 'GetFeatureInfo', 'GetMap'])
        self.assertEqual(self.wms.getOperationByName('GetMap').formatOptions, ['image/png', 'image/jpeg', 'image/gif'])
        self.assertEqual(self.wms.getOperationByName('GetFeatureInfo').formatOptions, ['text/html', 'application/json'])

    def test_getmap_each_format(self):
        for mime, suffix, driver in [('image/png', '.png', 'PNG'), ('image/jpeg', '.jpg', 'JPEG'), ('image/gif', '.gif', 'GIF')]:
            with self.subTest(mime):
                answer = self.wms.getmap(layers=['demo:town'], styles=[''], srs=CRS, bbox=WINDOW, size=(300, 300), format=mime)
                self.assertEqual(answer.info()['Content-Type'], mime)
                size, bands, read_as = decoded(answer.read(), suffix)
                self.assertEqual((size, read_as), ([300, 300], driver))
                self.assertGreaterEqual(bands, 1)

    def test_getmap_stretches_bbox_over_the_size(self):
        # A square window over a tall and a wide picture: the window fills each.
        for size in [(100, 300), (300, 100)]:
            with self.subTest(size):
                answer = self.wms.getmap(layers=['demo'], styles=[''], srs=CRS, bbox=WINDOW, size=size, format='image/png')
                self.assertEqual(answer.info()['Content-Type'], 'image/png')
                self.assertEqual(decoded(answer.read(), '.png')[0], list(size))

    def test_getfeatureinfo_finds_the_house(self):
        # The window's centre pixel is the house's centre.
        args = dict(layers=['demo'], styles=[''], srs=CRS, bbox=WINDOW, size=(200, 200), format='image/png',
                    query_layers=['demo'], xy=(100, 100))
        found = json.loads(self.wms.getfeatureinfo(info_format='application/json', feature_count=5, **args).read())
        self.assertEqual(found['objects'][0]['id'], '35')
        self.assertEqual((found['objects'][0]['x'], found['objects'][0]['y']), (6200117.5, 400065))
        html = self.wms.getfeatureinfo(info_format='text/html', **args).read().decode('utf-8')
        self.assertIn('<b>Ленина, 5</b>', html)
        # A pixel of the street's far side finds no house.
        away = json.loads(self.wms.getfeatureinfo(info_format='application/json', feature_count=5,
                                                  **dict(args, xy=(199, 199))).read())
        self.assertNotIn('35', [o['id'] for o in away['objects']])

    def test_getfeatureinfo_looks_through_the_query_layers_alone(self):
        # Pixel (100, 135) lies on the street south of the house, (100, 100) on the house.
        def found(query_layers, xy, layers=('demo',)):
            answer = self.wms.getfeatureinfo(layers=list(layers), styles=[''] * len(layers), srs=CRS, bbox=WINDOW,
                                             size=(200, 200),
                                             format='image/png', query_layers=query_layers, xy=xy,
                                             info_format='application/json', feature_count=10)
            return json.loads(answer.read())['objects']
        on_street = found(['demo:roads'], (100, 135))
        self.assertTrue(on_street)
        self.assertTrue(all(o['html'].startswith('ул. ') for o in on_street), on_street)
        self.assertEqual(found(['demo:roads'], (100, 100)), [])
        self.assertEqual(found(['demo:town'], (100, 100), layers=['demo:town'])[0]['id'], '35')
        self.assertIn('35', [o['id'] for o in found(['demo:roads', 'demo:town'], (100, 100), ['demo:town', 'demo:roads'])])
        # A layer the map does not show, or that is not there, is not queried.
        for query_layers, layers in [(['demo:roads'], ['demo:town']), (['demo:nothing'], ['demo'])]:
            with self.subTest(query_layers):
                try:
                    body = self.wms.getfeatureinfo(layers=layers, styles=[''], srs=CRS, bbox=WINDOW, size=(200, 200),
                                                   format='image/png', query_layers=query_layers, xy=(100, 100),
                                                   info_format='application/json').read().decode()
                except ServiceException as error:
                    body = str(error)
                self.assertIn('LayerNotDefined', body)

    def exception(self, **changes):
        args = dict(layers=['demo'], styles=[''], srs=CRS, bbox=WINDOW, size=(100, 100), format='image/png')
        args.update(changes)
        with self.assertRaises(ServiceException) as caught:
            self.wms.getmap(**args)
        return str(caught.exception)

    def test_exceptions(self):
        cases = [
            (dict(layers=['nowhere']), 'LayerNotDefined'),
            (dict(layers=['demo:nothing']), 'LayerNotDefined'),
            (dict(srs='EPSG:4326'), 'InvalidCRS'),
            (dict(format='image/tiff'), 'InvalidFormat'),
            (dict(size=(8193, 100)), 'WIDTH must be a whole number from 1 to 8192'),
            (dict(size=(8192, 8192), bbox=(400000, 6200000, 401000, 6201000)), 'at most 16777216 pixels'),
            (dict(transparent=True), 'TRANSPARENT must be FALSE'),
        ]
        for changes, expected in cases:
            with self.subTest(expected):
                self.assertIn(expected, self.exception(**changes))


if __name__ == '__main__':
    unittest.main(verbosity=1)
