// The sensor's temperature (a step line) and the readings the firmware printed (dots) over board
// time, in seconds. Bounded: the oldest points go once kPoints are held.
import uPlot from 'uplot';

const kPoints = 8192;

export function plotView() {
  const element = document.getElementById('plot');
  const xs = [], temps = [], readings = [];
  const plot = new uPlot({
    width: element.clientWidth || 600,
    height: 220,
    scales: { x: { time: false } },
    axes: [
      { stroke: '#8d96a3', grid: { stroke: '#2b313a' }, label: 'board time (s)' },
      { stroke: '#8d96a3', grid: { stroke: '#2b313a' }, label: '°C' },
    ],
    series: [
      { label: 'time (s)' },
      { label: 'sensor', stroke: '#f0a020', width: 2, spanGaps: true, paths: uPlot.paths.stepped({ align: 1 }),
        points: { show: false } },
      { label: 'printed', stroke: '#4aa3ff', width: 0, spanGaps: false, paths: () => null,
        points: { show: true, size: 6, fill: '#4aa3ff' } },
    ],
  }, [xs, temps, readings], element);
  new ResizeObserver(() => plot.setSize({ width: element.clientWidth, height: 220 })).observe(element);

  // Merges two time-ordered lists of [ns, value] into the aligned columns.
  return (tempPoints, readingPoints, reset) => {
    if (reset) { xs.length = 0; temps.length = 0; readings.length = 0; }
    if (!tempPoints.length && !readingPoints.length && !reset) return;
    let i = 0, j = 0;
    while (i < tempPoints.length || j < readingPoints.length) {
      const takeTemp = j >= readingPoints.length || (i < tempPoints.length && tempPoints[i][0] <= readingPoints[j][0]);
      const [t, v] = takeTemp ? tempPoints[i++] : readingPoints[j++];
      xs.push(t / 1e9);
      temps.push(takeTemp ? v : null);
      readings.push(takeTemp ? null : v);
    }
    if (xs.length > kPoints) {
      const drop = xs.length - kPoints;
      xs.splice(0, drop); temps.splice(0, drop); readings.splice(0, drop);
    }
    plot.setData([xs, temps, readings]);
  };
}
