// The page's one WebSocket to the board: state frames in, commands out; reconnects after a drop
// (the server then sends a full frame, which resets every view).
export function connect(onFrame, onStatus) {
  let socket = null;
  const open = () => {
    socket = new WebSocket(`ws://${location.host}/ws`);
    socket.onopen = () => onStatus('connected');
    socket.onmessage = (event) => onFrame(JSON.parse(event.data));
    socket.onclose = () => {
      onStatus('disconnected — retrying');
      setTimeout(open, 1000);
    };
  };
  open();
  return (command) => {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(command));
  };
}
