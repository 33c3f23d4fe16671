"""The gateway through OWSLib, a WMS client of its own, in WMS 1.3.0 and
1.1.1: capabilities, pictures in each format and CRS (decoded by GDAL),
feature info and exceptions.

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
# The layers: the database's, its web layers, and beneath the web layer of
# four engine layers one for each (the streets' web layer draws one).
LAYERS = ['demo', 'demo:town', 'demo:town:districts', 'demo:town:streets', 'demo:town:buildings', 'demo:town:pois', 'demo:roads']
# A square window at the south-west of the demo town around Ленина, 5
# (northing 6200117.5, easting 400065).
WINDOW = (400015, 6200067.5, 400115, 6200167.5)


def picture_info(data, suffix):
    """gdalinfo -json -stats of a picture."""
    with tempfile.NamedTemporaryFile(suffix=suffix) as f:
        f.write(data)
        f.flush()
        return json.loads(subprocess.run(['gdalinfo', '-json', '-stats', f.name], check=True, capture_output=True).stdout)


def decoded(data, suffix):
    """Size and band count of a picture as GDAL reads it."""
    info = picture_info(data, suffix)
    return info['size'], len(info['bands']), info['driverShortName']


def transformed(points, source, target):
    """Points (x, y) from one CRS to another by GDAL, longitude first in a geographic CRS."""
    text = ''.join('%r %r\n' % p for p in points)
    out = subprocess.run(['gdaltransform', '-s_srs', source, '-t_srs', target], input=text.encode(),
                         check=True, capture_output=True).stdout.decode()
    return [tuple(float(v) for v in line.split()[:2]) for line in out.splitlines()]


def drawn(data, suffix):
    """Whether GDAL reads more than one colour in a picture."""
    return any(band['minimum'] < band['maximum'] for band in picture_info(data, suffix)['bands'][:3])


class Gateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wms = WebMapService(BASE, version='1.3.0')

    def test_contents(self):
        self.assertEqual(self.wms.identification.type, 'WMS')
        self.assertEqual(self.wms.version, '1.3.0')
        self.assertEqual(sorted(self.wms.contents), sorted(LAYERS))
        town = self.wms['demo:town']
        self.assertEqual(town.title, 'Город')
        self.assertEqual(town.parent.name, 'demo')
        demo = self.wms['demo']
        for crs in [CRS, 'EPSG:3857', 'EPSG:4326', 'CRS:84']:
            with self.subTest(crs):
                self.assertIn(crs, demo.crsOptions)
                self.assertIn(crs, town.crsOptions)  # inherited
        boxes = {b[4]: b[:4] for b in demo.crs_list}
        self.assertEqual(sorted(boxes), sorted([CRS, 'EPSG:3857', 'EPSG:4326', 'CRS:84']))
        self.assertEqual(boxes[CRS], (400000.0, 6200000.0, 401275.0, 6204000.0))
        west, south, east, north = demo.boundingBoxWGS84
        self.assertTrue(37.39 < west < east < 37.43 and 55.93 < south < north < 55.98)
        # OWSLib puts EPSG:4326's latitude-first box in x, y order.
        self.assertEqual(boxes['EPSG:4326'], (west, south, east, north))
        self.assertEqual(boxes['CRS:84'], (west, south, east, north))
        # The spherical Mercator of the box in degrees, as GDAL projects it.
        (x1, y1), (x2, y2) = transformed([(west, south), (east, north)], 'EPSG:4326', 'EPSG:3857')
        for have, want in zip(boxes['EPSG:3857'], (x1, y1, x2, y2)):
            self.assertAlmostEqual(have, want, delta=0.01)
        self.assertEqual(demo.queryable, 1)
        ops = [op.name for op in self.wms.operations]
        self.assertEqual(sorted(ops), ['GetCapabilities', 'GetFeatureInfo', 'GetLegendGraphic', 'GetMap'])
        self.assertEqual(self.wms.getOperationByName('GetMap').formatOptions, ['image/png', 'image/jpeg', 'image/gif'])
        self.assertEqual(self.wms.getOperationByName('GetFeatureInfo').formatOptions,
                         ['text/html', 'application/json', 'application/geo+json', 'text/plain'])
        self.assertEqual(self.wms.exceptions, ['XML', 'INIMAGE', 'BLANK'])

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
        self.assertEqual(found['type'], 'FeatureCollection')
        self.assertEqual(found['features'][0]['id'], '35')
        self.assertEqual(found['features'][0]['geometry'], {'type': 'Point', 'coordinates': [400065, 6200117.5]})
        html = self.wms.getfeatureinfo(info_format='text/html', **args).read().decode('utf-8')
        self.assertIn('<b>Ленина, 5</b>', html)
        # A pixel of the street's far side finds no house.
        away = json.loads(self.wms.getfeatureinfo(info_format='application/json', feature_count=5,
                                                  **dict(args, xy=(199, 199))).read())
        self.assertNotIn('35', [f['id'] for f in away['features']])

    def test_getfeatureinfo_looks_through_the_query_layers_alone(self):
        # Pixel (100, 135) lies on the street south of the house, (100, 100) on the house.
        def found(query_layers, xy, layers=('demo',)):
            answer = self.wms.getfeatureinfo(layers=list(layers), styles=[''] * len(layers), srs=CRS, bbox=WINDOW,
                                             size=(200, 200),
                                             format='image/png', query_layers=query_layers, xy=xy,
                                             info_format='application/json', feature_count=10)
            return json.loads(answer.read())['features']
        on_street = found(['demo:roads'], (100, 135))
        self.assertTrue(on_street)
        self.assertTrue(all(f['properties']['html'].startswith('ул. ') for f in on_street), on_street)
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
            (dict(srs='EPSG:4269'), 'InvalidCRS'),
            (dict(format='image/tiff'), 'InvalidFormat'),
            (dict(size=(8193, 100)), 'WIDTH must be a whole number from 1 to 8192'),
            (dict(size=(8192, 8192), bbox=(400000, 6200000, 401000, 6201000)), 'at most 16777216 pixels'),
            (dict(bgcolor='#white!'), 'BGCOLOR must be 0xRRGGBB'),
        ]
        for changes, expected in cases:
            with self.subTest(expected):
                self.assertIn(expected, self.exception(**changes))


    def test_geographic_pictures_in_either_axis_order(self):
        # OWSLib names EPSG:4326's latitude first in 1.3.0 and CRS:84's
        # longitude first: the same box in degrees is the same picture.
        (west, south), (east, north) = transformed([WINDOW[:2], WINDOW[2:]], CRS, 'EPSG:4326')
        pictures = [self.wms.getmap(layers=['demo'], styles=[''], srs=crs, bbox=(west, south, east, north), size=(200, 200),
                                    format='image/png').read() for crs in ['EPSG:4326', 'CRS:84']]
        self.assertEqual(pictures[0], pictures[1])
        self.assertTrue(drawn(pictures[0], '.png'))

    def test_transparent_png(self):
        # A window across the town's west edge: nothing is drawn west of it.
        answer = self.wms.getmap(layers=['demo'], styles=[''], srs=CRS, bbox=(399950, 6200000, 400050, 6200100), size=(200, 200),
                                 format='image/png', transparent=True)
        bands = picture_info(answer.read(), '.png')['bands']
        self.assertEqual([b['colorInterpretation'] for b in bands], ['Red', 'Green', 'Blue', 'Alpha'])
        self.assertEqual((bands[3]['minimum'], bands[3]['maximum']), (0, 255))


class Gateway111(unittest.TestCase):
    """WMS 1.1.1: SRS, x before y in every CRS, X and Y, its own exceptions."""

    @classmethod
    def setUpClass(cls):
        cls.wms = WebMapService(BASE, version='1.1.1')
        cls.wms130 = WebMapService(BASE, version='1.3.0')

    def test_contents(self):
        self.assertEqual(self.wms.version, '1.1.1')
        self.assertEqual(self.wms.identification.type, 'OGC:WMS')
        self.assertEqual(sorted(self.wms.contents), sorted(LAYERS))
        demo = self.wms['demo']
        self.assertEqual(self.wms['demo:town'].title, 'Город')
        for crs in [CRS, 'EPSG:3857', 'EPSG:4326']:
            with self.subTest(crs):
                self.assertIn(crs, demo.crsOptions)
                self.assertIn(crs, self.wms['demo:town'].crsOptions)
        # The first box is the database's own; the box in degrees is west, south, east, north.
        self.assertEqual(demo.boundingBox, (400000.0, 6200000.0, 401275.0, 6204000.0, CRS))
        self.assertEqual(demo.boundingBoxWGS84, self.wms130['demo'].boundingBoxWGS84)
        self.assertEqual(self.wms.getOperationByName('GetMap').formatOptions, ['image/png', 'image/jpeg', 'image/gif'])
        self.assertEqual(self.wms.getOperationByName('GetFeatureInfo').formatOptions,
                         ['text/html', 'application/json', 'application/geo+json', 'text/plain'])
        self.assertEqual(self.wms.exceptions,
                         ['application/vnd.ogc.se_xml', 'application/vnd.ogc.se_inimage', 'application/vnd.ogc.se_blank'])

    def test_getmap_is_the_same_picture_as_in_130(self):
        # In the database's own CRS and in EPSG:4326, whose longitude 1.1.1
        # names first (OWSLib turns the box for 1.3.0).
        (west, south), (east, north) = transformed([WINDOW[:2], WINDOW[2:]], CRS, 'EPSG:4326')
        for crs, box in [(CRS, WINDOW), ('EPSG:4326', (west, south, east, north))]:
            with self.subTest(crs):
                args = dict(layers=['demo'], styles=[''], srs=crs, bbox=box, size=(200, 200), format='image/png')
                answer = self.wms.getmap(**args)
                self.assertEqual(answer.info()['Content-Type'], 'image/png')
                picture = answer.read()
                self.assertEqual(picture, self.wms130.getmap(**args).read())
                self.assertTrue(drawn(picture, '.png'))

    def test_getfeatureinfo_by_x_and_y(self):
        # The centre pixel of a window around the house, in each CRS: the
        # house, at its centre in that CRS, longitude first.
        centre = (400065, 6200117.5)
        for crs in [CRS, 'EPSG:4326', 'EPSG:3857']:
            with self.subTest(crs):
                corners = transformed([(WINDOW[0], WINDOW[1]), (WINDOW[2], WINDOW[3]), centre], CRS, crs)
                (x1, y1), (x2, y2), (cx, cy) = corners
                # A window of the same size centred on the house.
                half_x, half_y = (x2 - x1) / 2, (y2 - y1) / 2
                answer = self.wms.getfeatureinfo(layers=['demo'], styles=[''], srs=crs,
                                                 bbox=(cx - half_x, cy - half_y, cx + half_x, cy + half_y),
                                                 size=(201, 201), format='image/png', query_layers=['demo'], xy=(100, 100),
                                                 info_format='application/geo+json', feature_count=5)
                found = json.loads(answer.read())
                self.assertEqual(found['features'][0]['id'], '35')
                x, y = found['features'][0]['geometry']['coordinates']
                self.assertAlmostEqual(x, cx, delta=abs(half_x) * 1e-4)
                self.assertAlmostEqual(y, cy, delta=abs(half_y) * 1e-4)

    def test_exceptions(self):
        cases = [
            (dict(layers=['nowhere']), 'LayerNotDefined'),
            (dict(srs='EPSG:4269'), 'InvalidSRS'),
            (dict(format='image/tiff'), 'InvalidFormat'),
        ]
        for changes, expected in cases:
            with self.subTest(expected):
                args = dict(layers=['demo'], styles=[''], srs=CRS, bbox=WINDOW, size=(100, 100), format='image/png')
                args.update(changes)
                with self.assertRaises(ServiceException) as caught:
                    self.wms.getmap(**args)
                self.assertIn('<ServiceExceptionReport version="1.1.1">', str(caught.exception))
                self.assertIn('code="%s"' % expected, str(caught.exception))


if __name__ == '__main__':
    unittest.main(verbosity=1)
